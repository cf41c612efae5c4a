// A folder batch's gate in the backend: the batch's files are sent ahead of their turn and the
// backend starts them there, at most `width` at once (small files also beside those places, a
// dozen at most in all), as soon as a place is free. The files the
// page has ready at the same moment travel in one call; each file's start and end come back as
// events, so a row follows its own file and not the call it travelled in. While the backend still
// holds more than `refillAt` files, newly ready ones wait in the page and go together once it
// holds `refillAt` or fewer: a few large calls rather than one small call per handful of ended files.
import { listen, type UnlistenFn } from '@/bridge'
import { transferGateRun, transferGateWithdraw } from '@/bridge/commands'

export const GATE_STARTED_EVENT = 'sftp:gate:started'
export const GATE_DONE_EVENT = 'sftp:gate:done'

/** How one file sent through the gate ended: its command's error, or taken back unstarted. */
export interface GateOutcome {
  error?: string | null
  withdrawn?: boolean
}

interface GateEvent extends GateOutcome {
  gate: string
  transfer_id: string
}

interface Waiting {
  command: string
  args: Record<string, unknown>
  resolve: (outcome: GateOutcome) => void
  reject: (error: unknown) => void
}

export class TransferGate {
  private ready: Waiting[] = []
  private readonly waiting = new Map<string, Waiting>()
  private unlisten: UnlistenFn[] = []
  // Set when everything was taken back: the backend keeps the gate closed to files sent before
  // (one in flight at a pause), and the next call opens it again.
  private reopen = false

  private flushQueued = false

  constructor(
    readonly name: string,
    readonly width: number,
    readonly refillAt: number,
  ) {}

  /** Follows the backend's announcements; `onStarted` hears each file the backend starts. */
  async attach(onStarted: (transferId: string) => void): Promise<void> {
    this.unlisten.push(
      await listen<GateEvent>(GATE_STARTED_EVENT, ({ payload }) => {
        if (payload?.gate === this.name) onStarted(payload.transfer_id)
      }),
    )
    this.unlisten.push(
      await listen<GateEvent>(GATE_DONE_EVENT, ({ payload }) => {
        if (payload?.gate === this.name) this.end(payload.transfer_id, payload)
      }),
    )
  }

  detach(): void {
    for (const off of this.unlisten) off()
    this.unlisten = []
  }

  /** Sends one file's command; resolves when the file has ended or was taken back. */
  send(command: string, args: Record<string, unknown>): Promise<GateOutcome> {
    return new Promise((resolve, reject) => {
      this.ready.push({ command, args, resolve, reject })
      this.refill()
    })
  }

  /** Sends what is ready once the backend runs low; files other workers get ready in the same
   * turn go in the same call. */
  private refill(): void {
    if (this.flushQueued || !this.ready.length || this.waiting.size > this.refillAt) return
    this.flushQueued = true
    queueMicrotask(() => {
      this.flushQueued = false
      this.flush()
    })
  }

  /** Takes back the files still waiting (all of them, or those of `ids`); they end withdrawn. */
  withdraw(transferIds?: string[]): void {
    if (!transferIds) this.reopen = true
    // Not sent yet: taken back here.
    const chosen = transferIds && new Set(transferIds)
    const ready = this.ready
    this.ready = chosen ? ready.filter((f) => !chosen.has(String(f.args.transferId))) : []
    for (const file of ready)
      if (!chosen || chosen.has(String(file.args.transferId))) file.resolve({ error: null, withdrawn: true })
    transferGateWithdraw({ gate: this.name, transferIds }).catch((error) =>
      console.error('Failed to withdraw waiting transfers:', error),
    )
  }

  private flush(): void {
    const ready = this.ready
    if (!ready.length) return
    this.ready = []
    for (const file of ready) this.waiting.set(String(file.args.transferId), file)
    // A batch sends one kind of command; a call carries one kind.
    for (const command of new Set(ready.map((f) => f.command)))
      this.call(
        command,
        ready.filter((f) => f.command === command),
      )
  }

  private call(command: string, files: Waiting[]): void {
    // The answer lists every file's end as well: it settles any whose event did not come.
    const reopen = this.reopen
    this.reopen = false
    transferGateRun<(GateOutcome & { transfer_id: string })[]>({
      gate: this.name,
      width: this.width,
      command,
      files: files.map((f) => f.args),
      ...(reopen ? { reopen } : {}),
    }).then(
      (ends) => {
        const byId = new Map((ends ?? []).map((end) => [end.transfer_id, end]))
        // Only files of this call: one taken back and sent again is waiting on another.
        for (const file of files) {
          const id = String(file.args.transferId)
          this.end(id, byId.get(id) ?? { error: 'The transfer gate reported no end for this file' }, file)
        }
      },
      (error) => {
        for (const file of files) {
          const id = String(file.args.transferId)
          if (this.waiting.get(id) !== file) continue
          this.waiting.delete(id)
          file.reject(error)
        }
        this.refill()
      },
    )
  }

  private end(transferId: string, outcome: GateOutcome, only?: Waiting): void {
    const file = this.waiting.get(transferId)
    if (!file || (only && file !== only)) return
    this.waiting.delete(transferId)
    file.resolve({ error: outcome.error ?? null, withdrawn: outcome.withdrawn === true })
    this.refill()
  }
}
