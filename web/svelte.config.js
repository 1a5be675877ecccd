export default {
  compilerOptions: {
    // Components use runes only; the legacy reactivity syntax is refused.
    runes: true,
  },
};
