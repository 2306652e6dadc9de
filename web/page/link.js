// Links that carry a piece: #seed=42&harmonics=5,3,2&chorus=3. The seed goes into the prompt as
// typed (the prompt validates it); the settings follow the spin edits' own rules.

export const HARMONICS = { min: 1, max: 11, initial: [5, 3, 2] };
export const CHORUS = { min: 1, max: 4, initial: 3 };

// A spin edit's value: the whole number its text holds, or the minimum where it holds none;
// beyond a limit, that limit.
export function spinValue(text, min, max) {
  const t = String(text).trim();
  const value = /^[+-]?\d+$/.test(t) ? Number(t) : min;
  return Math.min(max, Math.max(min, value));
}

// {seedText, harmonics, chorus} from a location hash; absent parts are null.
export function parseLink(hash) {
  const params = new Map();
  for (const part of String(hash).replace(/^#/, '').split('&')) {
    const eq = part.indexOf('=');
    if (eq <= 0) continue;
    try {
      params.set(part.slice(0, eq), decodeURIComponent(part.slice(eq + 1)));   // '+' stays '+'
    } catch {
      // a malformed escape leaves the part out
    }
  }
  const get = (name) => (params.has(name) ? params.get(name) : null);
  const link = { seedText: get('seed'), harmonics: null, chorus: null };
  const h = get('harmonics');
  if (h !== null) {
    const parts = h.split(',');
    link.harmonics = [0, 1, 2].map((i) => spinValue(parts[i] ?? '', HARMONICS.min, HARMONICS.max));
  }
  const c = get('chorus');
  if (c !== null) link.chorus = spinValue(c, CHORUS.min, CHORUS.max);
  return link;
}

export function formatLink(seed, harmonics, chorus) {
  return `#seed=${encodeURIComponent(seed)}&harmonics=${harmonics.join(',')}&chorus=${chorus}`;
}
