import { mount } from 'svelte';
import App from './App.svelte';
import { setPreview } from './lib/api/core';
import { browserPreview } from './lib/preview/answers';
import { decideShell } from './lib/shell';
import './app.css';
import './side-column.css';

const target = document.getElementById('app');
if (!target) throw new Error('Orrerium cannot start: the page has no #app element.');

// Opened without Orrerium's shell, the page is the browser preview: its made-up answers are
// lent to the command layer here, and nowhere when the shell serves the page.
void decideShell().then((inShell) => {
  if (!inShell) setPreview(browserPreview);
});

export default mount(App, { target });
