// Wire format between the page and the host. Kept free of DOM and host access so it can be tested
// on its own.

/** What the host answers to one call. */
export type WireReply = string | { ok: true; raw: Uint8Array | ArrayBuffer } | { ok: false; error: string }

/** The value of a successful reply, or the error text of a rejected one. */
export type DecodedReply = { ok: true; value: unknown } | { ok: false; error: string }

const FALLBACK_ERROR = 'The backend sent an unreadable reply'

/** Text replies are a JSON envelope {ok, value | error}; raw byte replies arrive as bytes. */
export function decodeReply(reply: unknown): DecodedReply {
  if (typeof reply === 'string') {
    let parsed: unknown
    try {
      parsed = JSON.parse(reply)
    } catch {
      return { ok: false, error: FALLBACK_ERROR }
    }
    return decodeEnvelope(parsed)
  }
  return decodeEnvelope(reply)
}

function decodeEnvelope(envelope: unknown): DecodedReply {
  if (!envelope || typeof envelope !== 'object') return { ok: false, error: FALLBACK_ERROR }
  const e = envelope as Record<string, unknown>
  if (e.ok === true) {
    if ('raw' in e) return { ok: true, value: toBytes(e.raw) }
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

export function base64ToBytes(text: string): Uint8Array {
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

/**
 * Splits a channel's byte stream into its messages. The host writes each message as a 4-byte
 * little-endian length followed by that many bytes; the stream may cut anywhere.
 */
export class FrameDecoder {
  private parts: Uint8Array[] = []
  private buffered = 0
  private need = -1

  constructor(private readonly onFrame: (frame: Uint8Array) => void) {}

  push(chunk: Uint8Array): void {
    let offset = 0
    // Fast path: nothing buffered, whole frames inside this chunk are handed out without copying.
    while (this.buffered === 0 && chunk.length - offset >= 4) {
      const len = readLength(chunk, offset)
      if (chunk.length - offset - 4 < len) break
      this.onFrame(chunk.subarray(offset + 4, offset + 4 + len))
      offset += 4 + len
    }
    if (offset < chunk.length) this.append(chunk.subarray(offset))
  }

  /** Bytes received that do not yet make a whole message. */
  get pending(): number {
    return this.buffered
  }

  private append(chunk: Uint8Array): void {
    this.parts.push(chunk)
    this.buffered += chunk.length
    for (;;) {
      if (this.need < 0) {
        if (this.buffered < 4) return
        this.need = readLength(this.take(4), 0)
      }
      if (this.buffered < this.need) return
      const frame = this.take(this.need)
      this.need = -1
      this.onFrame(frame)
    }
  }

  private take(count: number): Uint8Array {
    const first = this.parts[0]
    if (first && first.length >= count) {
      const out = first.subarray(0, count)
      if (first.length === count) this.parts.shift()
      else this.parts[0] = first.subarray(count)
      this.buffered -= count
      return out
    }
    const out = new Uint8Array(count)
    let filled = 0
    while (filled < count) {
      const part = this.parts[0]
      const n = Math.min(part.length, count - filled)
      out.set(part.subarray(0, n), filled)
      filled += n
      if (n === part.length) this.parts.shift()
      else this.parts[0] = part.subarray(n)
    }
    this.buffered -= count
    return out
  }
}

function readLength(bytes: Uint8Array, offset: number): number {
  return (bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) | (bytes[offset + 3] << 24)) >>> 0
}
