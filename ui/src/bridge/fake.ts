// A stand-in for the bridge in unit tests: same exports, backed by handlers the test registers.
// Use it with vi.mock('@/bridge', () => import('@/bridge/fake')).
import type { BridgeEvent, EventHandler, ResizeEdge, UnlistenFn, WindowSize } from './index'

export type { BridgeEvent, EventHandler, ResizeEdge, UnlistenFn, WindowSize } from './index'

type CommandHandler = (args: Record<string, unknown>) => unknown

const handlers = new Map<string, CommandHandler>()
const listeners = new Map<string, Set<EventHandler>>()
const calls: { cmd: string; args: Record<string, unknown> }[] = []
let nextChannelId = 1

export class Channel<T = Uint8Array> {
  readonly id = nextChannelId++
  onmessage: (message: T) => void
  closed = false
  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {})
  }
  toJSON() {
    return { __channel: this.id }
  }
  close() {
    this.closed = true
  }
}

export const fakeBridge = {
  /** Answers `cmd` with the handler's value; a thrown string or Error rejects the call. */
  handle(cmd: string, handler: CommandHandler) {
    handlers.set(cmd, handler)
  },
  emit(event: string, payload: unknown) {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload })
  },
  calls,
  listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  window: { maximized: false, minimized: false, closed: false, ready: false, version: '0.0.0-test' },
  reset() {
    handlers.clear()
    listeners.clear()
    calls.length = 0
    Object.assign(fakeBridge.window, { maximized: false, minimized: false, closed: false, ready: false })
  },
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args })
  const handler = handlers.get(cmd)
  if (!handler) throw `Command ${cmd} not found`
  try {
    return (await handler(args)) as T
  } catch (e) {
    throw e instanceof Error ? e.message : String(e)
  }
}

export async function listen<T = unknown>(event: string, handler: EventHandler<T>): Promise<UnlistenFn> {
  let set = listeners.get(event)
  if (!set) listeners.set(event, (set = new Set()))
  set.add(handler as EventHandler)
  return () => set.delete(handler as EventHandler)
}

export const appWindow = {
  minimize: async () => void (fakeBridge.window.minimized = true),
  toggleMaximize: async () => void (fakeBridge.window.maximized = !fakeBridge.window.maximized),
  isMaximized: async () => fakeBridge.window.maximized,
  isMinimized: async () => fakeBridge.window.minimized,
  startDragging: async () => {},
  startResizeDragging: async (_edge: ResizeEdge) => {},
  close: async () => void (fakeBridge.window.closed = true),
  onResized: (handler: (size: WindowSize) => void) =>
    listen<WindowSize>('window:resized', (e: BridgeEvent<WindowSize>) => handler(e.payload)),
}

export async function reportReady(): Promise<null> {
  fakeBridge.window.ready = true
  return null
}

export async function getVersion(): Promise<string> {
  return fakeBridge.window.version
}
