import { describe, expect, it } from 'vitest';
import { addressAccepted, blockingProblem, suggestRequest } from './suggest';

describe('the address check', () => {
  it.each([
    ['', true],
    ['   ', true],
    ['ana@example.org', true],
    ['  ana@example.org  ', true],
    ['ana.ruiz+cal@mail.example.co', true],
    ['josé@correo.es', true],
    [`${'a'.repeat(64)}@example.org`, true],
    [`${'a'.repeat(65)}@example.org`, false],
    // Characters, not UTF-16 units: 64 letters outside the basic plane are still 64.
    [`${'𝒜'.repeat(64)}@example.org`, true],
    ['ana@example', false],
    ['ana@example.o', false],
    ['ana@example.', false],
    ['ana,luis@example.org', false],
    ['ana@exa,mple.org', false],
    ['ana@@example.org', false],
    ['ana@luis@example.org', false],
    ['@example.org', false],
    ['ana@.org', false],
    ['ana maria@example.org', false],
    ['<ana@example.org>', false],
  ])('%j accepted: %s', (address, accepted) => {
    expect(addressAccepted(address)).toBe(accepted);
  });
});

describe('what stops a message', () => {
  it.each([
    ['  ab  ', '', 'sg_tooShort'],
    ['abc', '', null],
    // Too short is told first, even with a bad address beside it.
    ['ab', 'ana@example', 'sg_tooShort'],
    ['The week view jumps', 'ana@example', 'sg_badEmail'],
    ['The week view jumps', '   ', null],
  ])('%j with %j: %s', (text, email, problem) => {
    expect(blockingProblem(text, email)).toBe(problem);
  });
});

describe('the request', () => {
  it('trims the message and the address, and sends a blank address as null', () => {
    expect(suggestRequest('fallo', '  It crashed \n', '  ana@example.org ', 'en')).toEqual({
      kind: 'fallo', text: 'It crashed', email: 'ana@example.org', lang: 'en',
    });
    expect(suggestRequest('sugerencia', 'More colours', '   ', 'de').email).toBeNull();
  });

  it.each([
    ['es', 'es-ES'],
    ['es-MX', 'es-MX'],
    ['pt-BR', 'pt-BR'],
    ['ja', 'ja'],
  ])('names the language %s as %s', (lang, sent) => {
    expect(suggestRequest('sugerencia', 'More colours', '', lang).lang).toBe(sent);
  });
});
