// Wire format between the page and the host. Kept free of DOM and host access so it can be tested
// on its own.

/** What the host answers to one call. */
export type WireReply = string | { ok: true; raw: Uint8Array | ArrayBuffer } | { ok: false; error: string }

/** The value of a successful reply, or the error text of a rejected one. */
export type DecodedReply = { ok: true; value: unknown; stream?: ByteStream } | { ok: false; error: string }

/**
 * A byte answer that comes as channel messages numbered by its call, through the memory the host
 * shares with the page: how many bytes, and whether the caller reads them as a list of numbers.
 */
export interface ByteStream {
  length: number
  list: boolean
}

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
    if (e.stream && typeof e.stream === 'object') {
      const s = e.stream as Record<string, unknown>
      const length = Number(s.length)
      if (Number.isSafeInteger(length) && length >= 0)
        return { ok: true, value: null, stream: { length, list: s.list === true } }
      return { ok: false, error: FALLBACK_ERROR }
    }
    // A long list of byte values travels as Base64 and is the same array of numbers again here.
    if (typeof e.list === 'string') return { ok: true, value: Array.from(base64ToBytes(e.list)) }
    return { ok: true, value: e.value === undefined ? null : e.value }
  }
  if (e.ok === false) return { ok: false, error: typeof e.error === 'string' ? e.error : String(e.error) }
  return { ok: false, error: FALLBACK_ERROR }
}

/** The pieces of one byte answer as they arrive; whole once `length` bytes are in. */
export class ReplyBytes {
  private parts: Uint8Array[] = []
  private received = 0
  private wanted: { length: number; done: (bytes: Uint8Array) => void } | null = null

  add(piece: Uint8Array): void {
    this.parts.push(piece)
    this.received += piece.length
    this.settle()
  }

  /** Resolves with the answer's bytes, in one array, once all `length` of them are in. */
  whole(length: number): Promise<Uint8Array> {
    return new Promise((done) => {
      this.wanted = { length, done }
      this.settle()
    })
  }

  private settle(): void {
    if (!this.wanted || this.received < this.wanted.length) return
    const { length, done } = this.wanted
    this.wanted = null
    done(joinBytes(this.parts, length))
    this.parts = []
  }
}

/** The first `length` bytes of the pieces, as one array (the piece itself when there is one). */
export function joinBytes(parts: Uint8Array[], length: number): Uint8Array {
  if (parts.length === 1 && parts[0].length === length) return parts[0]
  const out = new Uint8Array(length)
  let at = 0
  for (const p of parts) {
    if (at >= length) break
    const take = Math.min(p.length, length - at)
    out.set(take === p.length ? p : p.subarray(0, take), at)
    at += take
  }
  return out
}

/** Bytes in whatever form a reply holds them: bytes, a buffer, a list of numbers or Base64 text. */
export function toBytes(raw: unknown): Uint8Array {
  if (raw instanceof Uint8Array) return raw
  if (raw instanceof ArrayBuffer) return new Uint8Array(raw)
  if (ArrayBuffer.isView(raw)) return new Uint8Array(raw.buffer, raw.byteOffset, raw.byteLength)
  if (typeof raw === 'string') return base64ToBytes(raw)
  if (Array.isArray(raw)) return Uint8Array.from(raw as number[])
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
