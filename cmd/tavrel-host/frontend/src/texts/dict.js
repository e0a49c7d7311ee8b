// The page's dictionary: every text in English and Vietnamese, looked up by
// key with {name} placeholders filled in.
import { mainTexts } from "./main.js";
import { wizardTexts } from "../wizard/texts.js";

export const texts = { ...mainTexts, ...wizardTexts };

// The platform suffixes, tried before the plain key: Windows prefers
// ".win"; Linux takes only ".linux" (a Windows text would mislead there).
const SUFFIX = { windows: ".win", linux: ".linux" };

// "vi" when the first non-empty candidate starts with "vi" (any case), else
// "en".
export function pickLang(...candidates) {
  const first = candidates.find((c) => typeof c === "string" && c !== "");
  return first !== undefined && first.toLowerCase().startsWith("vi") ? "vi" : "en";
}

export function fill(text, args) {
  if (!args) return text;
  return text.replace(/\{(\w+)\}/g, (whole, name) =>
    Object.prototype.hasOwnProperty.call(args, name) ? String(args[name]) : whole,
  );
}

// t(key, args) gives the text for lang and os; a missing key shows as the
// key itself. t.has(key) says whether a key (or its platform variant)
// exists.
export function makeT(lang, os) {
  const column = lang === "vi" ? 1 : 0;
  const suffix = SUFFIX[os];
  const entry = (key) => (suffix && texts[key + suffix]) || texts[key];
  const t = (key, args) => {
    const e = entry(key);
    return e ? fill(e[column], args) : key;
  };
  t.has = (key) => entry(key) !== undefined;
  t.lang = lang;
  t.os = os;
  return t;
}
