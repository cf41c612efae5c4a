// Noticing a dropped connection and getting it back: a ping every 25 s (a second one 1.5 s later
// after a failure or a long gap, as after the computer slept), a banner that counts down 5 s and
// reconnects, and a retry every 10 s while the server stays away. A server that hangs up is told
// by the backend at once: the banner shows without waiting for a ping.
import { ref } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'

export const HEALTH_INTERVAL_MS = 25_000
export const LONG_GAP_MS = 40_000
export const SECOND_PING_DELAY_MS = 1_500
export const FIRST_COUNTDOWN_S = 5
export const RETRY_COUNTDOWN_S = 10

/** The backend's word that a session's server closed the connection (the shell did not end). */
export const connectionLostEvent = (sessionId: string) => `ssh:connection_lost:${sessionId}`

export interface ConnectionWatchDeps {
  sessionId: () => string | null
  ping: (sessionId: string) => Promise<boolean>
  /** Reconnects the session and restores its folder; rejects when that failed. */
  reconnect: (sessionId: string) => Promise<void>
  /** The banner came up for this session: it counts as down. */
  onDown?: (sessionId: string) => void
  /** A ping of this session answered after a normal gap: it is up. */
  onUp?: (sessionId: string) => void
  now?: () => number
}

export function useConnectionWatch(deps: ConnectionWatchDeps) {
  const now = deps.now ?? Date.now
  const shown = ref(false)
  const countdown = ref(0)
  const reconnecting = ref(false)
  let ticker: ReturnType<typeof setInterval> | null = null
  let health: ReturnType<typeof setInterval> | null = null
  let lastTick = now()
  let followed: string | null = null
  let unlistenLost: UnlistenFn | null = null

  function stopCountdown() {
    if (ticker) clearInterval(ticker)
    ticker = null
  }

  function startCountdown(seconds: number) {
    stopCountdown()
    countdown.value = seconds
    ticker = setInterval(() => {
      countdown.value = Math.max(0, countdown.value - 1)
      if (countdown.value === 0) {
        stopCountdown()
        void reconnect()
      }
    }, 1000)
  }

  function showBanner() {
    if (shown.value || reconnecting.value) return
    shown.value = true
    const id = deps.sessionId()
    if (id) deps.onDown?.(id)
    startCountdown(FIRST_COUNTDOWN_S)
  }

  function up(id: string) {
    hide()
    deps.onUp?.(id)
  }

  function hide() {
    stopCountdown()
    shown.value = false
  }

  async function reconnect(): Promise<void> {
    const id = deps.sessionId()
    if (!id || reconnecting.value) return
    reconnecting.value = true
    stopCountdown()
    try {
      await deps.reconnect(id)
      hide()
    } catch (error) {
      console.error('Auto-reconnect failed:', error)
      // A dead server is tried again every 10 s until it answers or the banner is dismissed.
      if (shown.value) startCountdown(RETRY_COUNTDOWN_S)
    } finally {
      reconnecting.value = false
    }
  }

  async function tick(): Promise<void> {
    const at = now()
    const gap = at - lastTick
    lastTick = at
    const id = deps.sessionId()
    if (!id || reconnecting.value) return
    const first = await deps.ping(id)
    if (first && gap <= LONG_GAP_MS) {
      up(id)
      return
    }
    await new Promise((r) => setTimeout(r, SECOND_PING_DELAY_MS))
    const current = deps.sessionId()
    if (!current || reconnecting.value) return
    if (!(await deps.ping(current))) showBanner()
  }

  async function online(): Promise<void> {
    const id = deps.sessionId()
    if (!id) return
    if (await deps.ping(id)) up(id)
    else await reconnect()
  }

  /** Listens for the loss of this session's connection (none: of no session). */
  async function follow(id: string | null): Promise<void> {
    unlistenLost?.()
    unlistenLost = null
    followed = id
    if (!id) return
    const unlisten = await listen(connectionLostEvent(id), () => {
      if (deps.sessionId() === id) showBanner()
    })
    if (followed === id) unlistenLost = unlisten
    else unlisten()
  }

  function stopTimers() {
    if (health) clearInterval(health)
    health = null
    stopCountdown()
  }

  function start() {
    stopTimers()
    lastTick = now()
    health = setInterval(() => void tick(), HEALTH_INTERVAL_MS)
  }

  function stop() {
    stopTimers()
    void follow(null)
  }

  return {
    shown,
    countdown,
    reconnecting,
    start,
    stop,
    tick,
    online,
    reconnect,
    follow,
    dismiss: hide,
    hide,
    showBanner,
  }
}

export type ConnectionWatch = ReturnType<typeof useConnectionWatch>

export function bannerTitle(protocol?: string | null): string {
  return protocol === 'ftp'
    ? 'FTP Connection Dropped'
    : protocol === 'ftps'
      ? 'FTPS Connection Dropped'
      : 'SFTP Connection Dropped'
}
