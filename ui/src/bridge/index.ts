// The one module through which the interface reaches the backend and its window.
import {
  decodeReply,
  parseReply,
  ReplyBytes,
  replyEvents,
  toBytes,
  type ChannelRef,
  type EventRecord,
} from './protocol'

export type { ChannelRef } from './protocol'

/** What a listener receives. */
export interface BridgeEvent<T = unknown> {
  event: string
  payload: T
}
export type EventHandler<T = unknown> = (event: BridgeEvent<T>) => void
export type UnlistenFn = () => void

/** The edges and corners a resize drag can start from. */
export type ResizeEdge = 'East' | 'North' | 'NorthEast' | 'NorthWest' | 'South' | 'SouthEast' | 'SouthWest' | 'West'

interface HostInfo {
  token: string
}
interface HostHandler {
  postMessage(message: unknown): Promise<unknown>
}
declare global {
  interface Window {
    __QUILLORA__?: HostInfo
    __quilloraDeliver?: (batch: EventRecord[]) => void
    __quilloraChannels?: (id: number, bytes: Uint8Array) => void
    webkit?: { messageHandlers?: Record<string, HostHandler | undefined> }
  }
}

const NO_HOST = 'The backend is not available'
// Calls and channels share one numbering: a byte answer arrives as channel messages with its call's number.
let nextNumber = 1
// Calls that may get a byte answer, by number, gathering its pieces.
const replyBytes = new Map<number, ReplyBytes>()

function host(): { info: HostInfo; handler: HostHandler } | null {
  const info = window.__QUILLORA__
  const handler = window.webkit?.messageHandlers?.quillora
  return info && handler ? { info, handler } : null
}

/** A call's answer: a value, or bytes that stand for a list of numbers (`list`) or for themselves. */
type Answer = { value: unknown } | { bytes: Uint8Array; list: boolean }

async function post(message: Record<string, unknown>): Promise<Answer> {
  const h = host()
  if (!h) throw NO_HOST
  const id = nextNumber++
  const gathered = new ReplyBytes()
  replyBytes.set(id, gathered)
  try {
    let reply: unknown
    try {
      // One JSON text: the host takes a string across far cheaper than an object it rebuilds.
      reply = await h.handler.postMessage(JSON.stringify({ ...message, id, token: h.info.token }))
    } catch (e) {
      throw e instanceof Error ? e.message : String(e)
    }
    const envelope = parseReply(reply)
    // What the command emitted reaches its listeners before its caller sees the answer.
    const events = replyEvents(envelope)
    if (events.length) deliver(events)
    const decoded = decodeReply(envelope)
    if (!decoded.ok) throw decoded.error
    if (decoded.stream) return { bytes: await gathered.whole(decoded.stream.length), list: decoded.stream.list }
    return { value: decoded.value }
  } finally {
    replyBytes.delete(id)
  }
}

/**
 * Calls a backend command; rejects with the command's error text (a plain string). A command
 * that answers a list of byte values gives that list; invokeBytes gives the bytes themselves.
 */
export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = await post({ kind: 'command', cmd, args: serializeArgs(args) })
  if ('value' in answer) return answer.value as T
  return (answer.list ? Array.from(answer.bytes) : answer.bytes) as T
}

/** Calls a command that answers bytes (a list of byte values, or raw bytes) and gives them as one array. */
export async function invokeBytes(cmd: string, args: Record<string, unknown> = {}): Promise<Uint8Array> {
  const answer = await post({ kind: 'command', cmd, args: serializeArgs(args) })
  return 'bytes' in answer ? answer.bytes : toBytes(answer.value)
}

function serializeArgs(args: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {}
  for (const [key, value] of Object.entries(args)) out[key] = value instanceof Channel ? value.toJSON() : value
  return out
}

async function shell<T>(op: string, args: Record<string, unknown> = {}): Promise<T> {
  const answer = await post({ kind: 'shell', op, args })
  return ('value' in answer ? answer.value : answer.bytes) as T
}

// ---- events ----------------------------------------------------------------------------------

const listeners = new Map<string, Set<EventHandler>>()

function deliver(batch: EventRecord[]): void {
  for (const [event, payload] of batch) {
    const set = listeners.get(event)
    if (!set) continue
    for (const handler of [...set]) {
      try {
        handler({ event, payload })
      } catch (e) {
        console.error(`Event handler for ${event} failed:`, e)
      }
    }
  }
}

if (typeof window !== 'undefined' && !window.__quilloraDeliver) {
  Object.defineProperty(window, '__quilloraDeliver', { value: deliver, configurable: false, writable: false })
}

/** Subscribes to a backend event; resolves to the function that ends the subscription. */
export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  const h = handler as EventHandler
  set.add(h)
  return () => {
    set.delete(h)
    if (set.size === 0 && listeners.get(event) === set) listeners.delete(event)
  }
}

// ---- channels --------------------------------------------------------------------------------

const channels = new Map<number, Channel<unknown>>()

function deliverChannel(id: number, bytes: Uint8Array): void {
  const channel = channels.get(id)
  if (!channel) return void replyBytes.get(id)?.add(bytes)
  try {
    channel.onmessage(bytes)
  } catch (e) {
    console.error(`Channel ${id} handler failed:`, e)
  }
}

// The window's page extension calls this with each message, copied out of memory shared with the
// backend: bytes never become script text on the way.
if (typeof window !== 'undefined' && !window.__quilloraChannels) {
  Object.defineProperty(window, '__quilloraChannels', { value: deliverChannel, configurable: false, writable: false })
}

/**
 * A byte sink passed to a command as an argument. Messages arrive in the order the backend sent
 * them. Once the page reloads, or the channel is closed, the backend's sends to it fail.
 */
export class Channel<T = Uint8Array> {
  readonly id = nextNumber++
  onmessage: (message: T) => void

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {})
    channels.set(this.id, this as Channel<unknown>)
  }

  toJSON(): ChannelRef {
    return { __channel: this.id }
  }

  /** Stops receiving; later sends of the backend to this channel fail. */
  close(): void {
    if (!channels.delete(this.id)) return
    shell('channel.close', { id: this.id }).catch(() => {})
  }
}

// ---- the window and the application ---------------------------------------------------------

const RESIZED = 'window:resized'

export interface WindowSize {
  width: number
  height: number
}

/** The operations the interface's own title bar needs. */
export const appWindow = {
  minimize: () => shell<null>('window.minimize'),
  toggleMaximize: () => shell<null>('window.toggle_maximize'),
  isMaximized: () => shell<boolean>('window.is_maximized'),
  isMinimized: () => shell<boolean>('window.is_minimized'),
  startDragging: () => shell<null>('window.start_dragging'),
  startResizeDragging: (edge: ResizeEdge) => shell<null>('window.start_resize_dragging', { edge }),
  close: () => shell<null>('window.close'),
  onResized: (handler: (size: WindowSize) => void) => listen<WindowSize>(RESIZED, (e) => handler(e.payload)),
}

/** Tells the shell that the page finished its start-up; the log notes it with the page's start-up marks. */
export function reportReady(marks: Record<string, number> = {}): Promise<null> {
  return shell<null>('app.ready', { marks })
}

/** The program's version, as the shell reports it. */
export function getVersion(): Promise<string> {
  return shell<string>('app.version')
}
