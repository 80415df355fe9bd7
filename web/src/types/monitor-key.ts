// The front end's key of a target: its type, a colon and its id on the web service.
import type { TargetType } from './target.types';

export type TargetKey = string;

export interface ParsedTargetKey {
  type: TargetType;
  id: string;
}

export function createTargetKey(type: TargetType, id: string): TargetKey {
  return `${type}:${id}`;
}

export function createTargetKeyFromTarget(target: { type: TargetType; id: string }): TargetKey {
  return createTargetKey(target.type, target.id);
}

/** Splits at the first colon, so an id may itself hold colons. */
export function parseTargetKey(key: TargetKey): ParsedTargetKey {
  const at = key.indexOf(':');
  if (at < 0) throw new Error(`Invalid target key format: ${key}`);
  const type = key.slice(0, at);
  if (type !== 'album' && type !== 'evento') throw new Error(`Invalid target type in key: ${type}`);
  return { type, id: key.slice(at + 1) };
}

export function isValidTargetKey(text: string): text is TargetKey {
  const at = text.indexOf(':');
  if (at < 0) return false;
  const type = text.slice(0, at);
  return type === 'album' || type === 'evento';
}
