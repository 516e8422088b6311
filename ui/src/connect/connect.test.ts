import { describe, expect, it } from 'vitest';
import {
  caldavPassword,
  canConnectCaldav,
  canConnectIcloud,
  canSubscribe,
  fieldsOnEntering,
  icloudPassword,
  initialStep,
  isPlainHttpElsewhere,
  type ConnectFields,
} from './connect';

const fields = (over: Partial<ConnectFields>): ConnectFields => ({ address: '', user: '', password: '', name: '', ...over });

describe('connection dialog rules', () => {
  it('opens on the kind it was opened for, else on the menu', () => {
    expect([true, 'google', 'microsoft', 'caldav', 'zoom', ''].map(initialStep)).toEqual([
      'menu', 'google', 'microsoft', 'caldav', 'menu', 'menu',
    ]);
  });

  it('cleans each kind of password its own way', () => {
    expect(icloudPassword(' abcd-efgh ijkl-mnop\t')).toBe('abcd-efghijkl-mnop');
    expect(caldavPassword('my  secret pass ')).toBe('my secret pass');
  });

  it('enables each button only from its threshold on, and never while busy', () => {
    const cases: [string, boolean, boolean][] = [
      ['icloud: 15 characters', canConnectIcloud(fields({ user: 'a@b.c', password: 'abcd-efgh-ijkl-mno' }), false), false],
      ['icloud: 16 in four groups', canConnectIcloud(fields({ user: 'a@b.c', password: 'abcd-efgh-ijkl-mnop' }), false), true],
      ['icloud: no @', canConnectIcloud(fields({ user: 'ana', password: 'abcdefghijklmnop' }), false), false],
      ['icloud: busy', canConnectIcloud(fields({ user: 'a@b.c', password: 'abcdefghijklmnop' }), true), false],
      ['ics: 7 after trimming', canSubscribe(fields({ address: '  abcdefg  ' }), false), false],
      ['ics: 8', canSubscribe(fields({ address: 'http://x.' }), false), true],
      ['caldav: 3', canConnectCaldav(fields({ address: ' abc ', user: 'u', password: 'p' }), false), false],
      ['caldav: 4', canConnectCaldav(fields({ address: 'abcd', user: 'u', password: 'p' }), false), true],
      ['caldav: blank password', canConnectCaldav(fields({ address: 'abcd', user: 'u', password: '  ' }), false), false],
    ];
    expect(cases.filter(([, got, want]) => got !== want).map(([name]) => name)).toEqual([]);
  });

  it('keeps the fields between steps but empties the address on entering CalDAV', () => {
    const typed = fields({ address: 'webcal://x', name: 'Club' });
    expect(fieldsOnEntering('local', typed)).toEqual(typed);
    expect(fieldsOnEntering('caldav', typed)).toEqual({ ...typed, address: '' });
  });

  it('asks before sending a password in clear to another computer, read as the server reads the address', () => {
    const cases: [string, boolean][] = [
      ['http://dav.example.com/', true],
      ['  HTTP://dav.example.com:8080/dav ', true],
      ['http://192.168.1.10:5232/', true],
      ['http://[2001:db8::1]/', true],
      ['http://127.0.0.1.example.com/', true],
      ['http://localhost.example.com/', true],
      ['http://localhost:5232/', false],
      ['http://LocalHost./', false],
      ['http://127.0.0.1:5232/', false],
      ['http://127.8.9.10/', false],
      ['http://[::1]:5232/', false],
      ['https://dav.example.com/', false],
      ['dav.example.com', false], // no scheme: https
      ['webcal://dav.example.com/', false],
      ['caldav://dav.example.com/', false],
      ['http://', false], // not an address: the server refuses it
    ];
    expect(cases.filter(([address, want]) => isPlainHttpElsewhere(address) !== want).map(([address]) => address)).toEqual([]);
  });
});
