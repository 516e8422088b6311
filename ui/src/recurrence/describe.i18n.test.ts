import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { setLocale } from '../i18n';
import { describeRule } from './describe';
import { repeatPresets } from './presets';

// Repeat summaries as they read in other languages. The ordinal word can't agree with the weekday
// it stands before (the tables give one word per ordinal, the weekday comes from Intl), so the rows
// cover weekdays of every grammatical gender: Tuesday, Wednesday, Sunday and Saturday.
const may15 = new Date(2026, 4, 15);
const RULES = [
  'FREQ=DAILY',
  'FREQ=DAILY;INTERVAL=3;COUNT=22',
  'FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;COUNT=5',
  'FREQ=MONTHLY',
  'FREQ=MONTHLY;BYDAY=2TU',
  'FREQ=MONTHLY;BYDAY=3WE',
  'FREQ=MONTHLY;BYDAY=1SU',
  'FREQ=MONTHLY;BYDAY=-1SA',
  'FREQ=YEARLY;UNTIL=20271231T000000Z',
] as const;

// Per language: the summary of each rule above (the monthly one starting on the 15th), then the
// monthly preset on the nth weekday for Sunday 1 and Saturday 28 February 2026.
const EXPECTED: Record<string, { rules: string[]; presets: [string, string] }> = {
  de: {
    rules: [
      'Jeden Tag',
      'Alle 3 Tage · 22-mal',
      'Alle 2 Wochen · Montag und Mittwoch · 5-mal',
      'Jeden Monat · am 15.',
      'Jeden Monat · am zweiten Dienstag',
      'Jeden Monat · am dritten Mittwoch',
      'Jeden Monat · am ersten Sonntag',
      'Jeden Monat · am letzten Samstag',
      'Jedes Jahr · bis 31. Dez. 2027',
    ],
    presets: ['Monatlich am ersten Sonntag', 'Monatlich am letzten Samstag'],
  },
  ja: {
    rules: [
      '毎日',
      '3日ごと · 22回',
      '2週間ごと · 月曜日、水曜日 · 5回',
      '毎月 · 15日',
      '毎月 · 第2火曜日',
      '毎月 · 第3水曜日',
      '毎月 · 第1日曜日',
      '毎月 · 最終土曜日',
      '毎年 · 2027年12月31日まで',
    ],
    presets: ['毎月第1日曜日', '毎月最終土曜日'],
  },
  ru: {
    rules: [
      'Каждый день',
      'Каждые 3 дня · 22 раза',
      'Каждые 2 недели · понедельник и среда · 5 раз',
      'Каждый месяц · 15-го числа',
      'Каждый месяц · вторник, второй такой день в месяце',
      'Каждый месяц · среда, третий такой день в месяце',
      'Каждый месяц · воскресенье, первый такой день в месяце',
      'Каждый месяц · суббота, последний такой день в месяце',
      'Каждый год · до 31 дек. 2027 г.',
    ],
    presets: [
      'Ежемесячно: воскресенье, первый такой день в месяце',
      'Ежемесячно: суббота, последний такой день в месяце',
    ],
  },
  pl: {
    rules: [
      'Codziennie',
      'Co 3 dni · 22 razy',
      'Co 2 tygodnie · poniedziałek i środa · 5 razy',
      'Co miesiąc · 15. dnia miesiąca',
      'Co miesiąc · wtorek, drugi taki dzień w miesiącu',
      'Co miesiąc · środa, trzeci taki dzień w miesiącu',
      'Co miesiąc · niedziela, pierwszy taki dzień w miesiącu',
      'Co miesiąc · sobota, ostatni taki dzień w miesiącu',
      'Co roku · do 31 gru 2027',
    ],
    presets: [
      'Co miesiąc: niedziela, pierwszy taki dzień w miesiącu',
      'Co miesiąc: sobota, ostatni taki dzień w miesiącu',
    ],
  },
  'pt-BR': {
    rules: [
      'Todo dia',
      'A cada 3 dias · 22 vezes',
      'A cada 2 semanas · segunda-feira e quarta-feira · 5 vezes',
      'Todo mês · no dia 15',
      'Todo mês · quando for terça-feira pela segunda vez no mês',
      'Todo mês · quando for quarta-feira pela terceira vez no mês',
      'Todo mês · quando for domingo pela primeira vez no mês',
      'Todo mês · quando for sábado pela última vez no mês',
      'Todo ano · até 31 de dez. de 2027',
    ],
    presets: ['Todo mês, quando for domingo pela primeira vez', 'Todo mês, quando for sábado pela última vez'],
  },
  'pt-PT': {
    rules: [
      'Todos os dias',
      'A cada 3 dias · 22 vezes',
      'A cada 2 semanas · segunda-feira e quarta-feira · 5 vezes',
      'Todos os meses · no dia 15',
      'Todos os meses · quando for terça-feira pela segunda vez no mês',
      'Todos os meses · quando for quarta-feira pela terceira vez no mês',
      'Todos os meses · quando for domingo pela primeira vez no mês',
      'Todos os meses · quando for sábado pela última vez no mês',
      'Todos os anos · até 31/12/2027',
    ],
    presets: ['Mensalmente, quando for domingo pela primeira vez', 'Mensalmente, quando for sábado pela última vez'],
  },
  it: {
    rules: [
      'Ogni giorno',
      'Ogni 3 giorni · 22 volte',
      'Ogni 2 settimane · lunedì e mercoledì · 5 volte',
      'Ogni mese · il giorno 15',
      'Ogni mese · quando è martedì per la seconda volta nel mese',
      'Ogni mese · quando è mercoledì per la terza volta nel mese',
      'Ogni mese · quando è domenica per la prima volta nel mese',
      'Ogni mese · quando è sabato per l’ultima volta nel mese',
      'Ogni anno · fino al giorno 31 dic 2027',
    ],
    presets: ['Ogni mese, quando è domenica per la prima volta', 'Ogni mese, quando è sabato per l’ultima volta'],
  },
};

afterAll(() => setLocale('en', '24'));

describe.each(Object.entries(EXPECTED))('in %s', (lang, expected) => {
  beforeAll(() => setLocale(lang, '24'));

  it.each(RULES.map((rule, i) => [rule, expected.rules[i]]))('describeRule of %s', (rule, summary) => {
    expect(describeRule(rule, may15)).toBe(summary);
  });

  it('names the monthly preset on the nth weekday', () => {
    const label = (date: Date) => repeatPresets(date).find((p) => p.id === 'monthly_nth')?.label;
    expect([label(new Date(2026, 1, 1)), label(new Date(2026, 1, 28))]).toEqual(expected.presets);
  });
});
