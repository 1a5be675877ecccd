// The redaction overlay, mounted once by the shell and opened by the "qz:redact" event.
import type { OverlayEntry } from '../../lib/shell/overlays';
import RedactionOverlay from './RedactionOverlay.svelte';
import './preview';

const entry: OverlayEntry = { kind: 'redaction', component: RedactionOverlay };
export default entry;
