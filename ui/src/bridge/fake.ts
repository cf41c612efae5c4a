// A stand-in for the bridge in unit tests: same exports, backed by handlers the test registers.
// Use it with vi.mock('@/bridge', () => import('@/bridge/fake')).
import type { BridgeEvent, EventHandler, ResizeEdge, UnlistenFn, WindowSize } from './index'
import { toBytes } from './protocol'

export type { BridgeEvent, EventHandler, ResizeEdge, UnlistenFn, WindowSize } from './index'

type CommandHandler = (args: Record<string, unknown>) => unknown

const handlers = new Map<string, CommandHandler>()
const listeners = new Map<string, Set<EventHandler>>()
const calls: { cmd: string; args: Record<string, unknown> }[] = []
let nextChannelId = 1

// The backend's transfer gates, as the store sees them: at most `width` files of one gate run at
// once, in the order they came; waiting ones can be withdrawn and then never run. Each file's
// start and end are announced as events; the call answers every file's end.
interface GateWaiter {
  transferId: string
  resolve: (go: boolean) => void
}
interface FakeGate {
  running: number
  width: number
  waiting: GateWaiter[]
}
const gates = new Map<string, FakeGate>()
// Gates whose files were all withdrawn: closed to files arriving later until a call reopens them.
const closedGates = new Set<string>()

function gateRun(args: Record<string, unknown>): Promise<unknown> {
  const name = String(args.gate)
  if (args.reopen === true) closedGates.delete(name)
  const closed = closedGates.has(name)
  let gate = gates.get(name)
  if (!gate) gates.set(name, (gate = { running: 0, width: 1, waiting: [] }))
  gate.width = Math.max(1, Number(args.width) || 1)
  const g = gate
  const files = (args.files ?? []) as Record<string, unknown>[]
  // All in line first, in their order, as the backend does.
  const turns = files.map((file) => {
    const transferId = String(file.transferId)
    if (closed) return Promise.resolve(false)
    if (g.running < g.width && !g.waiting.length) {
      g.running++
      return Promise.resolve(true)
    }
    return new Promise<boolean>((resolve) => g.waiting.push({ transferId, resolve }))
  })
  return Promise.all(
    files.map(async (file, i) => {
      const end = { gate: name, transfer_id: String(file.transferId), error: null as string | null, withdrawn: false }
      if (!(await turns[i])) {
        end.withdrawn = true
        fakeBridge.emit('sftp:gate:done', end)
        return end
      }
      fakeBridge.emit('sftp:gate:started', { gate: name, transfer_id: end.transfer_id })
      try {
        await invoke(String(args.command), file)
      } catch (error) {
        end.error = String(error)
      }
      fakeBridge.emit('sftp:gate:done', end)
      g.running--
      while (g.running < g.width && g.waiting.length) {
        g.running++
        g.waiting.shift()!.resolve(true)
      }
      if (!g.running && !g.waiting.length) gates.delete(name)
      return end
    }),
  )
}

function gateWithdraw(args: Record<string, unknown>): number {
  const ids = Array.isArray(args.transferIds) ? (args.transferIds as string[]) : null
  if (!ids) closedGates.add(String(args.gate))
  const gate = gates.get(String(args.gate))
  if (!gate) return 0
  const taken = gate.waiting.filter((w) => !ids || ids.includes(w.transferId))
  gate.waiting = gate.waiting.filter((w) => !taken.includes(w))
  for (const w of taken) w.resolve(false)
  return taken.length
}

const builtins = new Map<string, CommandHandler>([
  ['transfer_gate_run', gateRun],
  ['transfer_gate_withdraw', gateWithdraw],
])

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
  /** Answers the command with the handler's value; a thrown string or Error rejects the call. */
  handle(command: string | { readonly commandName: string }, handler: CommandHandler) {
    handlers.set(typeof command === 'string' ? command : command.commandName, handler)
  },
  emit(event: string, payload: unknown) {
    for (const h of [...(listeners.get(event) ?? [])]) h({ event, payload })
  },
  calls,
  listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
  /** Files waiting at the transfer gates, by transfer id. */
  waitingAtGates: () => [...gates.values()].flatMap((g) => g.waiting.map((w) => w.transferId)),
  window: { maximized: false, minimized: false, closed: false, ready: false, version: '0.0.0-test' },
  reset() {
    handlers.clear()
    listeners.clear()
    calls.length = 0
    gates.clear()
    closedGates.clear()
    Object.assign(fakeBridge.window, { maximized: false, minimized: false, closed: false, ready: false })
  },
}

export async function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  calls.push({ cmd, args })
  const handler = handlers.get(cmd) ?? builtins.get(cmd)
  if (!handler) throw `Command ${cmd} not found`
  try {
    return (await handler(args)) as T
  } catch (e) {
    throw e instanceof Error ? e.message : String(e)
  }
}

export async function invokeBytes(cmd: string, args: Record<string, unknown> = {}): Promise<Uint8Array> {
  return toBytes(await invoke(cmd, args))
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

export async function reportReady(_marks: Record<string, number> = {}): Promise<null> {
  fakeBridge.window.ready = true
  return null
}

export async function getVersion(): Promise<string> {
  return fakeBridge.window.version
}
