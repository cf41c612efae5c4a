// The terminal view's plumbing, kept apart from the widget: output chunks to bytes, one widget
// write at a time, one stdin send at a time, and the view's own keys.

const encoder = new TextEncoder()

/** Written once when keys are typed while the server is gone: they are not sent anywhere. */
export const DOWN_NOTICE = '[Connection lost: keys typed now are not sent]'
/** Written between the lost session's last lines and the new session's first ones. */
export const RECONNECTED_LINE = '[Session reconnected]'

/** Any form an output chunk arrives in, as bytes; none for an empty or unknown chunk. */
export function toOutputBytes(chunk: unknown): Uint8Array | null {
  let bytes: Uint8Array | null = null
  if (chunk instanceof Uint8Array) bytes = chunk
  else if (chunk instanceof ArrayBuffer) bytes = new Uint8Array(chunk)
  else if (ArrayBuffer.isView(chunk)) bytes = new Uint8Array(chunk.buffer, chunk.byteOffset, chunk.byteLength)
  else if (Array.isArray(chunk)) bytes = Uint8Array.from(chunk as number[])
  else if (typeof chunk === 'string') bytes = encoder.encode(chunk)
  return bytes && bytes.length ? bytes : null
}

/**
 * Writes chunks to the widget with at most one write pending; what arrives meanwhile is merged
 * into the next write, so a burst of small chunks costs few writes.
 */
export class OutputQueue {
  private queued: Uint8Array[] = []
  private queuedBytes = 0
  private writing = false

  constructor(private readonly write: (bytes: Uint8Array, done: () => void) => void) {}

  push(bytes: Uint8Array): void {
    if (!this.writing && this.queued.length === 0) {
      this.start(bytes)
      return
    }
    this.queued.push(bytes)
    this.queuedBytes += bytes.length
  }

  clear(): void {
    this.queued = []
    this.queuedBytes = 0
  }

  private start(bytes: Uint8Array) {
    this.writing = true
    this.write(bytes, () => this.written())
  }

  private written() {
    if (this.queued.length === 0) {
      this.writing = false
      return
    }
    const merged = new Uint8Array(this.queuedBytes)
    let at = 0
    for (const chunk of this.queued) {
      merged.set(chunk, at)
      at += chunk.length
    }
    this.clear()
    this.start(merged)
  }
}

// One or more SGR pointer-motion reports (button code 35): only the latest position matters.
const MOUSE_MOTION_ONLY = /^(?:\x1b\[<35;\d+;\d+[Mm])+$/

export const isMouseMotionOnly = (text: string) => MOUSE_MOTION_ONLY.test(text)

/**
 * Sends typed text with one call in flight; text typed meanwhile goes out as the next single call.
 * Pointer motion waiting behind a send is replaced by newer motion instead of piling up.
 */
export class InputSender {
  private buffer = ''
  private sending = false

  constructor(private readonly send: (text: string) => Promise<unknown>) {}

  push(text: string): void {
    if (!this.sending) {
      void this.run(text)
      return
    }
    if (this.buffer && isMouseMotionOnly(this.buffer) && isMouseMotionOnly(text)) this.buffer = text
    else this.buffer += text
  }

  clear(): void {
    this.buffer = ''
  }

  private async run(text: string) {
    this.sending = true
    for (let next = text; next;) {
      try {
        await this.send(next)
      } catch (error) {
        console.error('Failed to write STDIN to SSH session:', error)
      }
      next = this.buffer
      this.buffer = ''
    }
    this.sending = false
  }
}

/** The text of binary input (one character per byte) as byte values. */
export const binaryInputBytes = (text: string) => Array.from(text, (c) => c.charCodeAt(0) & 0xff)

export type TerminalKey = 'copy' | 'paste' | 'zoomIn' | 'zoomOut' | 'zoomReset'

interface KeyFields {
  key: string
  code: string
  ctrlKey: boolean
  altKey: boolean
  shiftKey: boolean
  metaKey: boolean
}

/** The view's own keys: copy and paste (Ctrl+Shift or Cmd), and zoom (Ctrl or Cmd). */
export function terminalKey(e: KeyFields): TerminalKey | null {
  const key = e.key.toLowerCase()
  const clipboardChord = (e.ctrlKey && e.shiftKey && !e.altKey) || (e.metaKey && !e.ctrlKey && !e.altKey && !e.shiftKey)
  if (clipboardChord && (key === 'c' || e.code === 'KeyC')) return 'copy'
  if (clipboardChord && (key === 'v' || e.code === 'KeyV')) return 'paste'
  if (!(e.ctrlKey || e.metaKey) || e.altKey) return null
  if (e.key === '+' || e.key === '=' || e.code === 'Equal' || e.code === 'NumpadAdd') return 'zoomIn'
  if (e.key === '-' || e.key === '_' || e.code === 'Minus' || e.code === 'NumpadSubtract') return 'zoomOut'
  if (!e.shiftKey && (e.key === '0' || e.code === 'Digit0' || e.code === 'Numpad0')) return 'zoomReset'
  return null
}

/** The widget's sizes that are never sent: too small to be a real view. */
export const isUsableSize = (cols: number, rows: number) => cols > 10 && rows > 2
