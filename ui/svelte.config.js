// Every component uses runes (Svelte 5's reactivity); the legacy component syntax is refused.
export default {
  compilerOptions: { runes: true },
};
