// The job queue of one folder batch: workers take files while the crawl still reports them, idle
// workers wake on every new job, and all of them leave once scanning is over and the queue is empty.

export interface PumpJobBase {
  transferId: string
}

export interface PumpOptions<J> {
  onEnqueue?: (job: J) => void
  onFinishScanning?: () => void
}

export interface WorkerControl<J> {
  shouldStop: () => boolean
  beforeTask?: () => Promise<void> | void
  onTaskError?: (job: J, error: unknown) => void
}

export class TransferPump<J extends PumpJobBase = PumpJobBase> {
  readonly options: PumpOptions<J>
  readonly seen = new Set<string>()
  private waiting: (() => void)[] = []
  private scanning = true
  // A list with a moving head: taking a job never shifts the whole list.
  private jobs: J[] = []
  private head = 0

  constructor(options: PumpOptions<J> = {}) {
    this.options = options
  }

  get queue(): readonly J[] {
    return this.jobs.slice(this.head)
  }

  get pending(): number {
    return this.jobs.length - this.head
  }

  get isScanning(): boolean {
    return this.scanning
  }

  push(job: J): boolean {
    if (this.seen.has(job.transferId)) return false
    this.seen.add(job.transferId)
    this.jobs.push(job)
    this.options.onEnqueue?.(job)
    this.wake()
    return true
  }

  finishScanning(): void {
    this.scanning = false
    this.options.onFinishScanning?.()
    this.wake()
  }

  readonly notify = (): void => this.wake()

  /** Forgets every queued job (a cancel-all): workers then find nothing more to do. */
  drain(): void {
    this.jobs = []
    this.head = 0
  }

  private take(): J | undefined {
    if (this.head >= this.jobs.length) return undefined
    const job = this.jobs[this.head++]
    if (this.head > 1024 && this.head * 2 > this.jobs.length) {
      this.jobs = this.jobs.slice(this.head)
      this.head = 0
    }
    return job
  }

  private wake(): void {
    const waiting = this.waiting
    this.waiting = []
    for (const resume of waiting) resume()
  }

  async runWorkers(count: number, process: (job: J) => Promise<unknown>, control: WorkerControl<J>): Promise<void> {
    const worker = async () => {
      for (;;) {
        if (control.shouldStop()) return
        if (control.beforeTask) await control.beforeTask()
        if (control.shouldStop()) return
        const job = this.take()
        if (job) {
          try {
            await process(job)
          } catch (error) {
            control.onTaskError?.(job, error)
          }
          continue
        }
        if (!this.scanning) return
        await new Promise<void>((resolve) => this.waiting.push(resolve))
      }
    }
    await Promise.all(Array.from({ length: Math.max(1, count) }, worker))
  }
}
