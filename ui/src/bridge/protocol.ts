// Wire format between the page and the host. Kept free of DOM and host access so it can be tested
// on its own.

/** What the host answers to one call. */
export type WireReply = string | { ok: true; raw: Uint8Array | ArrayBuffer } | { ok: false; error: string }

/** The value of a successful reply, or the error text of a rejected one. */
export type DecodedReply = { ok: true; value: unknown } | { ok: false; error: string }

/** The events a text reply carries, to be delivered before its value; none otherwise. */
export function replyEvents(reply: unknown): EventRecord[] {
  if (!reply || typeof reply !== 'object') return []
  const events = (reply as Record<string, unknown>).events
  return Array.isArray(events) ? (events as EventRecord[]) : []
}

const FALLBACK_ERROR = 'The backend sent an unreadable reply'

/** A text reply's JSON envelope, parsed; other replies as they came; nothing when unreadable. */
export function parseReply(reply: unknown): unknown {
  if (typeof reply !== 'string') return reply
  try {
    return JSON.parse(reply)
  } catch {
    return undefined
  }
}

/**
 * Text replies are a JSON envelope {ok, value | error} (with `events`, see replyEvents); raw byte
 * replies arrive as bytes.
 */
export function decodeReply(reply: unknown): DecodedReply {
  return decodeEnvelope(parseReply(reply))
}

function decodeEnvelope(envelope: unknown): DecodedReply {
  if (!envelope || typeof envelope !== 'object') return { ok: false, error: FALLBACK_ERROR }
  const e = envelope as Record<string, unknown>
  if (e.ok === true) {
    if ('raw' in e) return { ok: true, value: toBytes(e.raw) }
    // A long list of byte values travels as Base64 and is the same array of numbers again here.
    if (typeof e.list === 'string') return { ok: true, value: Array.from(base64ToBytes(e.list)) }
    return { ok: true, value: e.value === undefined ? null : e.value }
  }
  if (e.ok === false) return { ok: false, error: typeof e.error === 'string' ? e.error : String(e.error) }
  return { ok: false, error: FALLBACK_ERROR }
}

function toBytes(raw: unknown): Uint8Array {
  if (raw instanceof Uint8Array) return raw
  if (raw instanceof ArrayBuffer) return new Uint8Array(raw)
  if (ArrayBuffer.isView(raw)) return new Uint8Array(raw.buffer, raw.byteOffset, raw.byteLength)
  if (typeof raw === 'string') return base64ToBytes(raw)
  return new Uint8Array(0)
}

const nativeFromBase64 = (Uint8Array as unknown as { fromBase64?: (text: string) => Uint8Array }).fromBase64

/** Standard Base64 (with padding) to bytes; the engine's own decoder when it has one. */
export function base64ToBytes(text: string): Uint8Array {
  if (nativeFromBase64) return nativeFromBase64(text)
  const bin = atob(text)
  const out = new Uint8Array(bin.length)
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i)
  return out
}

/** The JSON form of a Channel argument. */
export interface ChannelRef {
  __channel: number
}

/** One event as the host delivers it: [name, payload]. */
export type EventRecord = [string, unknown]
