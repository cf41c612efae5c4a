// The connection manager's pure rules: folders and filtering, the SSH-config import, the profile
// record a form saves, port switching, connect-log lines and plain advice for connect failures.
import type { SshConfigHost } from '@/bridge/commands'
import type { ProfileAuthType, ProfileProtocol, SavedConnectionProfile } from '@/stores/keychain'

export const UNGROUPED = '__ungrouped__'
export const UNGROUPED_TITLE = 'Default / Ungrouped'
export const SSH_CONFIG_GROUP = 'SSH Config'

export const protocolOf = (p: Pick<SavedConnectionProfile, 'protocol'>): ProfileProtocol => p.protocol || 'sftp'
export const protocolLabel = (protocol: string | undefined | null) => (protocol ? protocol.toUpperCase() : 'SFTP')
const groupOf = (p: SavedConnectionProfile) => (p.group ?? '').trim()

/** The distinct trimmed folder names, in locale order. */
export function folderNames(profiles: SavedConnectionProfile[]): string[] {
  return [...new Set(profiles.map(groupOf).filter(Boolean))].sort((a, b) => a.localeCompare(b))
}

export interface FolderCard {
  name: string
  folder: boolean
  profiles: SavedConnectionProfile[]
}

/** The cards the list shows for a search text and a folder filter ("all", UNGROUPED or a folder). */
export function folderCards(profiles: SavedConnectionProfile[], search: string, filter: string): FolderCard[] {
  const needle = search.trim().toLowerCase()
  const passing = needle
    ? profiles.filter((p) =>
        [p.name, p.host, p.username, p.group ?? ''].some((field) => (field ?? '').toLowerCase().includes(needle)),
      )
    : profiles
  const cards: FolderCard[] = []
  for (const name of folderNames(passing)) {
    if (filter === 'all' || filter === name)
      cards.push({ name, folder: true, profiles: passing.filter((p) => groupOf(p) === name) })
  }
  const ungrouped = passing.filter((p) => !groupOf(p))
  if (ungrouped.length && (filter === 'all' || filter === UNGROUPED))
    cards.push({ name: UNGROUPED_TITLE, folder: false, profiles: ungrouped })
  return cards
}

export type { SshConfigHost }

/** Profiles for the hosts that are not saved yet, by name or by SSH address. */
export function sshConfigProfiles(
  hosts: SshConfigHost[],
  existing: SavedConnectionProfile[],
  nowSeconds: number,
): SavedConnectionProfile[] {
  const lower = (t: string | undefined | null) => (t ?? '').toLowerCase()
  const out: SavedConnectionProfile[] = []
  hosts.forEach((h, i) => {
    const known =
      existing.some((p) => lower(p.name) === lower(h.alias)) ||
      existing.some(
        (p) =>
          protocolOf(p) === 'sftp' &&
          lower(p.host) === lower(h.host) &&
          p.port === (h.port || 22) &&
          p.username === h.username,
      )
    if (known) return
    const identity = (h.identity_file ?? '').trim()
    out.push({
      id: `sshcfg-${nowSeconds}-${i}-${h.alias.replace(/[^A-Za-z0-9_-]/g, '_')}`,
      name: h.alias,
      group: SSH_CONFIG_GROUP,
      protocol: 'sftp',
      host: h.host,
      port: h.port || 22,
      username: h.username,
      auth_type: identity ? 'KeyFile' : 'Agent',
      key_path: identity || null,
      has_saved_secret: false,
      default_remote_path: null,
      allow_invalid_certs: false,
      created_at: nowSeconds,
    })
  })
  return out
}

export const hostsWord = (n: number) => (n === 1 ? 'host' : 'hosts')

/** The port and authentication after choosing a protocol: well-known ports follow, others stay. */
export function switchProtocol(
  protocol: ProfileProtocol,
  port: number,
  auth: ProfileAuthType,
): { port: number; auth: ProfileAuthType } {
  if (protocol === 'sftp') return { port: port === 21 || port === 990 ? 22 : port, auth }
  if (protocol === 'ftp') return { port: port === 22 || port === 990 ? 21 : port, auth: 'Password' }
  return { port: port === 22 ? 21 : port, auth: 'Password' }
}

export type LogType = 'info' | 'success' | 'error'

export function classifyLogLine(text: string): LogType {
  const t = text.toLowerCase()
  if (['fail', 'error', 'reject', 'refus'].some((w) => t.includes(w))) return 'error'
  if (['success', 'verified', 'established', 'ready'].some((w) => t.includes(w))) return 'success'
  return 'info'
}

export const logTime = (d: Date) =>
  [d.getHours(), d.getMinutes(), d.getSeconds()].map((n) => String(n).padStart(2, '0')).join(':')

// Case-sensitive like the backend texts they look for; "Connection refused" is the Linux one.
const REFUSED = ['10061', 'ConnectionRefused', 'actively refused', 'Connection refused']
const AUTH_FAILED = ['invalid password', 'rejected', '530', 'authentication failed']

export function describeConnectError(message: string, host: string, port: number | string, username: string): string {
  if (REFUSED.some((m) => message.includes(m))) {
    return `Connection actively refused on ${host}:${port}. Verify the host address, port, and that the service is running.`
  }
  if (message.includes('timed out')) {
    return `Connection timed out after 10s. Verify that host ${host} is reachable and not blocked by a firewall.`
  }
  if (AUTH_FAILED.some((m) => message.includes(m)))
    return `Authentication failed: Invalid credentials for user '${username}'.`
  return message
}

export interface ProfileForm {
  name: string
  group: string
  protocol: ProfileProtocol
  host: string
  port: number | string
  username: string
  authType: ProfileAuthType
  secret: string
  keyPath: string
  defaultRemotePath: string
  saveToKeychain: boolean
  allowInvalidCerts: boolean
}

/** The first failed check of a save, or null. */
export function validateForm(form: ProfileForm, adding: boolean, connecting: boolean): string | null {
  if (!form.host.trim()) return 'Please enter a host or IP address'
  if (!form.username.trim()) return 'Please enter an SSH username'
  const auth = form.protocol === 'sftp' ? form.authType : 'Password'
  if (auth === 'Password' && adding && connecting && !form.secret) return 'Please enter an SSH password'
  if (auth === 'KeyFile' && !form.keyPath.trim()) return 'Please specify or browse for your private key file'
  return null
}

export const formPort = (port: number | string) => Number(port) || 22

export interface SavePlan {
  profile: SavedConnectionProfile
  /** The form's secret is to be stored in the vault. */
  storeSecret: boolean
  /** Any vault entry of the id is to be removed. */
  dropSecret: boolean
}

/** What saving a form writes: the profile record (never with a secret) and what the vault does. */
export function planSave(
  form: ProfileForm,
  edited: SavedConnectionProfile | null,
  vaultHasEntry: (id: string) => boolean,
  now: Date,
): SavePlan {
  const host = form.host.trim()
  const username = form.username.trim()
  const id = edited?.id ?? `prof-${now.getTime()}`
  const authType: ProfileAuthType = form.protocol === 'sftp' ? form.authType : 'Password'
  const needsSecret = authType !== 'Agent'
  const newSecret = needsSecret && !!form.secret.trim()
  const oldSecret = needsSecret && !!edited?.has_saved_secret && vaultHasEntry(id)
  const keep = needsSecret && form.saveToKeychain
  const profile: SavedConnectionProfile = {
    id,
    name: form.name.trim() || `${username}@${host}`,
    group: form.group.trim() || null,
    protocol: form.protocol,
    host,
    port: formPort(form.port),
    username,
    auth_type: authType,
    key_path: authType === 'KeyFile' ? form.keyPath.trim() : null,
    has_saved_secret: keep && (newSecret || oldSecret),
    default_remote_path: form.defaultRemotePath.trim() || null,
    allow_invalid_certs: form.protocol === 'ftps' && form.allowInvalidCerts,
    created_at: edited?.created_at ?? Math.floor(now.getTime() / 1000),
  }
  return { profile, storeSecret: keep && newSecret, dropSecret: !keep }
}
