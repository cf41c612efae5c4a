// The open connections, SSH and FTP alike, in tab order; which one is active; and how to open,
// close, reopen and (after a page reload) find them again.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import { ftpConnect, sshConnect, sshDisconnect, sshListSessions } from '@/bridge/commands'

export type SessionProtocol = 'sftp' | 'ftp' | 'ftps'

export interface SessionEntry {
  sessionId: string
  host: string
  port: number
  username: string
  protocol: SessionProtocol
  /** "lost": the server hung up; the tab and its terminal stay until a reconnect replaces the session. */
  status: 'connecting' | 'connected' | 'lost'
  defaultRemotePath?: string
  allowInvalidCerts: boolean
}

export type SshAuthMethod =
  | { type: 'Password'; value: string }
  | { type: 'KeyFile'; value: { path: string; passphrase?: string | null } }
  | { type: 'Agent' }

export interface SshConnectConfig {
  host: string
  port: number
  username: string
  auth: SshAuthMethod
  cols?: number
  rows?: number
  term?: string
}

export interface FtpConnectConfig {
  host: string
  port: number
  username: string
  password?: string | null
  secure: boolean
  allowInvalidCerts?: boolean
}

export type ConnectConfig = SshConnectConfig | FtpConnectConfig

/** What session storage keeps of a configuration: never a secret, only whether one was left out. */
export type StoredConnectConfig = ConnectConfig & { secretRemoved?: true }

interface SessionInfo {
  session_id: string
  host: string
  port: number
  username: string
  protocol?: SessionProtocol
  allow_invalid_certs?: boolean
}

export const ACTIVE_SESSION_KEY = 'quillora_active_session_id'
export const CONNECT_CONFIGS_KEY = 'quillora_last_connect_configs'

const NO_RECONNECT_CONFIG = 'No connection config available to reconnect'
const PASSWORD_NOT_KEPT = 'Failed to reconnect: the password is not kept after a page reload, connect again with it'
const PASSPHRASE_NOT_KEPT =
  'Failed to reconnect: the key passphrase is not kept after a page reload, connect again with it'

export const isSshConfig = (config: ConnectConfig): config is SshConnectConfig => 'auth' in config && !!config.auth

// Built field by field, so nothing but these names ever reaches storage.
export function stripSecrets(config: StoredConnectConfig): StoredConnectConfig {
  const removed = config.secretRemoved === true
  if (isSshConfig(config)) {
    const { auth } = config
    let kept: SshAuthMethod
    let secret = false
    if (auth.type === 'Password') {
      kept = { type: 'Password', value: '' }
      secret = !!auth.value
    } else if (auth.type === 'KeyFile') {
      kept = { type: 'KeyFile', value: { path: auth.value?.path ?? '' } }
      secret = !!auth.value?.passphrase
    } else {
      kept = { type: 'Agent' }
    }
    const out: StoredConnectConfig = { host: config.host, port: config.port, username: config.username, auth: kept }
    if (config.cols !== undefined) out.cols = config.cols
    if (config.rows !== undefined) out.rows = config.rows
    if (config.term !== undefined) out.term = config.term
    if (secret || removed) out.secretRemoved = true
    return out
  }
  const out: StoredConnectConfig = {
    host: config.host,
    port: config.port,
    username: config.username,
    secure: !!config.secure,
  }
  if (config.allowInvalidCerts !== undefined) out.allowInvalidCerts = config.allowInvalidCerts
  if (config.password || removed) out.secretRemoved = true
  return out
}

function readStoredConfigs(): Map<string, StoredConnectConfig> {
  const configs = new Map<string, StoredConnectConfig>()
  try {
    const parsed: unknown = JSON.parse(sessionStorage.getItem(CONNECT_CONFIGS_KEY) ?? 'null')
    if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return configs
    for (const [id, value] of Object.entries(parsed as Record<string, unknown>)) {
      if (value && typeof value === 'object') configs.set(id, stripSecrets(value as StoredConnectConfig))
    }
  } catch {
    // an unreadable value counts as none
  }
  return configs
}

/** The PTY size to ask for before the terminal has measured itself. */
export function estimateTerminalSize(): { cols: number; rows: number } {
  if (typeof window === 'undefined') return { cols: 120, rows: 36 }
  return {
    cols: Math.max(80, Math.floor((window.innerWidth - 24) / 8.2)),
    rows: Math.max(24, Math.floor((window.innerHeight - 72) / 19)),
  }
}

function rejectionText(error: unknown, fallback: string): string {
  if (typeof error === 'string' && error) return error
  if (error instanceof Error && error.message) return error.message
  return fallback
}

export const useSshStore = defineStore('ssh', () => {
  const sessions = ref<SessionEntry[]>([])
  const activeSessionId = ref<string | null>(null)
  const activeSession = computed(() => sessions.value.find((s) => s.sessionId === activeSessionId.value))

  // Full configurations (secrets included) live only here, outside the reactive state.
  const configs: Map<string, StoredConnectConfig> = readStoredConfigs()
  // Configurations read back after a reload: stripped, so a reconnect may lack its secret.
  const restored = new WeakSet<object>(configs.values())
  // A reconnect's new session in place of the old: work that names the old id follows the chain.
  const replacements = new Map<string, string>()
  // The tab a session stands in, kept by its replacements, so the tab's terminal stays the same.
  const tabKeys = new Map<string, string>()
  const lostListeners = new Map<string, UnlistenFn | null>()

  function storeConfigs() {
    try {
      const out: Record<string, StoredConnectConfig> = {}
      for (const [id, config] of configs) out[id] = stripSecrets(config)
      sessionStorage.setItem(CONNECT_CONFIGS_KEY, JSON.stringify(out))
    } catch {
      // storage full or unavailable: reconnects after a reload just have less to go on
    }
  }
  storeConfigs()

  function remember(id: string, config: ConnectConfig) {
    configs.set(id, config)
    storeConfigs()
  }

  function setActiveSession(id: string) {
    activeSessionId.value = id
    localStorage.setItem(ACTIVE_SESSION_KEY, id)
  }

  function clearActive() {
    activeSessionId.value = null
    localStorage.removeItem(ACTIVE_SESSION_KEY)
  }

  function temporaryId(): string {
    const base = `temp-${Date.now()}`
    let id = base
    for (let n = 1; sessions.value.some((s) => s.sessionId === id); n++) id = `${base}-${n}`
    return id
  }

  // Appends a "connecting" tab and answers the reactive entry, which is then updated in place.
  function addPending(entry: Omit<SessionEntry, 'sessionId' | 'status'>): SessionEntry {
    sessions.value.push({ ...entry, sessionId: temporaryId(), status: 'connecting' })
    return sessions.value[sessions.value.length - 1]
  }

  function removeEntry(entry: SessionEntry) {
    const at = sessions.value.indexOf(entry)
    if (at >= 0) sessions.value.splice(at, 1)
  }

  /** The session that now stands for `id`: itself, or the last one a reconnect replaced it with. */
  function currentSessionId(id: string): string
  function currentSessionId(id: string | null | undefined): string | null | undefined
  function currentSessionId(id: string | null | undefined) {
    let current = id
    for (let hops = 0; current && replacements.has(current) && hops < 1000; hops++) current = replacements.get(current)
    return current
  }

  /** What keys a session's tab (and its terminal): the id of the first session of its line. */
  const tabKey = (id: string) => tabKeys.get(id) ?? id

  /** The server hung up on this session: its tab shows it until a reconnect. */
  function markLost(id: string) {
    const entry = sessions.value.find((s) => s.sessionId === id)
    if (entry?.status === 'connected') entry.status = 'lost'
  }

  /** The session answers again (a stall, not a hang-up). */
  function markConnected(id: string) {
    const entry = sessions.value.find((s) => s.sessionId === id)
    if (entry?.status === 'lost') entry.status = 'connected'
  }

  // The backend says at once when an SSH session's server hangs up, shown or not.
  async function followLoss(id: string) {
    if (lostListeners.has(id)) return
    lostListeners.set(id, null)
    let unlisten: UnlistenFn
    try {
      unlisten = await listen(`ssh:connection_lost:${id}`, () => markLost(id))
    } catch {
      lostListeners.delete(id)
      return
    }
    if (lostListeners.has(id)) lostListeners.set(id, unlisten)
    else unlisten()
  }

  function forgetLoss(id: string) {
    const unlisten = lostListeners.get(id)
    lostListeners.delete(id)
    unlisten?.()
  }

  async function open(
    pending: SessionEntry,
    call: () => Promise<string>,
    config: ConnectConfig,
    defaultRemotePath: string | undefined,
    fallback: string,
    replacing?: SessionEntry,
  ): Promise<string> {
    let id: string
    try {
      id = await call()
    } catch (error) {
      // A failed reconnect leaves the old tab as it was.
      if (!replacing) removeEntry(pending)
      throw new Error(rejectionText(error, fallback), { cause: error })
    }
    if (replacing) {
      const old = replacing.sessionId
      replacements.set(old, id)
      tabKeys.set(id, tabKey(old))
      tabKeys.delete(old)
    }
    Object.assign(pending, { sessionId: id, status: 'connected', defaultRemotePath })
    setActiveSession(id)
    remember(id, config)
    if (pending.protocol === 'sftp') void followLoss(id)
    return id
  }

  async function connect(
    config: SshConnectConfig,
    defaultRemotePath?: string,
    replacing?: SessionEntry,
  ): Promise<string> {
    const pending =
      replacing ??
      addPending({
        host: config.host,
        port: config.port,
        username: config.username,
        protocol: 'sftp',
        defaultRemotePath,
        allowInvalidCerts: false,
      })
    const size = estimateTerminalSize()
    const request = {
      host: config.host,
      port: config.port,
      username: config.username,
      auth: config.auth,
      cols: config.cols || size.cols,
      rows: config.rows || size.rows,
      term: config.term || 'xterm-256color',
    }
    return open(
      pending,
      () => sshConnect<string>({ config: request }),
      config,
      defaultRemotePath,
      'Connection failed',
      replacing,
    )
  }

  async function connectFtp(
    config: FtpConnectConfig,
    defaultRemotePath?: string,
    replacing?: SessionEntry,
  ): Promise<string> {
    const allowInvalidCerts = !!config.allowInvalidCerts
    const pending =
      replacing ??
      addPending({
        host: config.host,
        port: config.port,
        username: config.username,
        protocol: config.secure ? 'ftps' : 'ftp',
        defaultRemotePath,
        allowInvalidCerts,
      })
    const call = () =>
      ftpConnect<string>({
        host: config.host,
        port: config.port,
        username: config.username,
        password: config.password || null,
        secure: !!config.secure,
        allowInvalidCerts,
      })
    return open(pending, call, { ...config, allowInvalidCerts }, defaultRemotePath, 'FTP Connection failed', replacing)
  }

  async function reconnect(sessionId: string): Promise<string> {
    const config = configs.get(sessionId)
    if (!config) throw new Error(NO_RECONNECT_CONFIG)
    // A secret left out of session storage is never guessed at (an empty password would only be refused).
    if (restored.has(config) && config.secretRemoved) {
      throw new Error(isSshConfig(config) && config.auth.type === 'KeyFile' ? PASSPHRASE_NOT_KEPT : PASSWORD_NOT_KEPT)
    }
    const old = sessions.value.find((s) => s.sessionId === sessionId)
    const path = old?.defaultRemotePath
    // The new session takes the old one's tab, in its place; without a tab it gets a new one.
    let id: string
    if (isSshConfig(config)) {
      id = await connect(config, path, old)
    } else {
      const allowInvalidCerts = config.allowInvalidCerts ?? old?.allowInvalidCerts ?? false
      id = await connectFtp({ ...config, allowInvalidCerts }, path, old)
    }
    await disconnect(sessionId)
    setActiveSession(id)
    return id
  }

  async function disconnect(sessionId: string): Promise<void> {
    forgetLoss(sessionId)
    try {
      await sshDisconnect({ sessionId })
    } catch (error) {
      console.error('Error during disconnect:', error)
    }
    configs.delete(sessionId)
    storeConfigs()
    const at = sessions.value.findIndex((s) => s.sessionId === sessionId)
    if (at >= 0) sessions.value.splice(at, 1)
    if (activeSessionId.value === sessionId) {
      const first = sessions.value[0]
      if (first) setActiveSession(first.sessionId)
      else clearActive()
    }
  }

  async function restoreSessions(): Promise<void> {
    // A session connected while the backend answers is not in its list yet: it stays, and stays active.
    const known = new Set(sessions.value.map((s) => s.sessionId))
    let list: SessionInfo[]
    try {
      list = (await sshListSessions()) as SessionInfo[]
    } catch (error) {
      console.error('Failed to restore active sessions from backend:', error)
      return
    }
    if (!Array.isArray(list)) list = []
    const listed = new Set(list.map((info) => info.session_id))
    const addedMeanwhile = sessions.value.filter((s) => !known.has(s.sessionId) && !listed.has(s.sessionId))
    sessions.value = [
      ...list.map((info) => ({
        sessionId: info.session_id,
        host: info.host,
        port: info.port,
        username: info.username,
        protocol: info.protocol || 'sftp',
        status: 'connected' as const,
        allowInvalidCerts: info.allow_invalid_certs === true,
      })),
      ...addedMeanwhile,
    ]
    for (const s of sessions.value) if (s.protocol === 'sftp' && s.status === 'connected') void followLoss(s.sessionId)
    if (sessions.value.length === 0) return clearActive()
    if (addedMeanwhile.some((s) => s.sessionId === activeSessionId.value)) return
    const stored = localStorage.getItem(ACTIVE_SESSION_KEY)
    setActiveSession(stored && listed.has(stored) ? stored : sessions.value[0].sessionId)
  }

  return {
    sessions,
    activeSessionId,
    activeSession,
    connect,
    connectFtp,
    reconnect,
    disconnect,
    setActiveSession,
    restoreSessions,
    currentSessionId,
    tabKey,
    markLost,
    markConnected,
  }
})
