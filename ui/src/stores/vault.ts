// The saved passwords and key passphrases, encrypted here under one master password; the backend
// only keeps the text of "vault.json". Also the encrypted backup of profiles, secrets and bookmarks.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  keychainImportProfiles,
  keychainListProfiles,
  saveFileDialog,
  vaultDeleteFile,
  vaultLoadFile,
  vaultSaveFile,
  type SavedConnectionProfile,
} from '@/bridge/commands'
import {
  base64ToBytes,
  bytesToBase64,
  decryptText,
  deriveKey,
  encryptText,
  KDF_ITERATIONS,
  randomBytes,
  SALT_BYTES,
  type EncryptedValue,
} from '@/utils/crypto'

export interface VaultFile {
  version: number
  salt: string
  iterations?: number
  check: EncryptedValue
  entries?: Record<string, EncryptedValue>
}

export interface BackupPayload {
  version: 1
  exportedAt: string
  profiles: unknown[]
  secrets: Record<string, string>
  localBookmarks: string[]
  remoteBookmarks: string[]
}

export type VaultModalMode = 'unlock' | 'setup' | 'change'

// Fixed, 24 characters: decrypting it proves the master password.
const CHECK_MARKER = 'quillora-vault-check-v1!'
export const BACKUP_FORMAT = 'quillora-encrypted-backup'
export const LOCAL_BOOKMARKS_KEY = 'quillora_local_bookmarks'
export const REMOTE_BOOKMARKS_KEY = 'quillora_remote_bookmarks'
const MIN_BACKUP_ITERATIONS = 10000
const MAX_BACKUP_ITERATIONS = 1000000

const SHORT_BACKUP_PASSWORD = 'Backup password must be at least 4 characters long.'

function isVaultFile(value: unknown): value is VaultFile {
  const v = value as Partial<VaultFile> | null
  return !!v && typeof v === 'object' && !!v.version && !!v.salt && !!v.check
}

const isText = (v: unknown): v is string => typeof v === 'string'
const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)

export function readBookmarks(key: string): string[] {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? 'null')
    return Array.isArray(parsed) ? parsed.filter(isText) : []
  } catch {
    return []
  }
}

const unique = (list: string[]) => [...new Set(list)]

export async function encryptBackupPayload(payload: BackupPayload, password: string): Promise<string> {
  if (!password || password.length < 4) throw new Error(SHORT_BACKUP_PASSWORD)
  const salt = randomBytes(SALT_BYTES)
  const key = await deriveKey(password, salt, KDF_ITERATIONS)
  const sealed = await encryptText(key, JSON.stringify(payload))
  const file = {
    app: 'Quillora',
    format: BACKUP_FORMAT,
    version: 1,
    exportedAt: payload.exportedAt,
    kdf: 'PBKDF2-HMAC-SHA256',
    cipher: 'AES-256-GCM',
    iterations: KDF_ITERATIONS,
    salt: bytesToBase64(salt),
    iv: sealed.iv,
    ciphertext: sealed.ciphertext,
  }
  return JSON.stringify(file, null, 2)
}

export async function decryptBackupPayload(text: string, password: string): Promise<BackupPayload> {
  if (!password) throw new Error('Please enter the backup password.')
  let file: Record<string, unknown>
  try {
    file = JSON.parse(text)
  } catch {
    throw new Error('Selected file is not valid JSON.')
  }
  if (
    !isRecord(file) ||
    file.format !== BACKUP_FORMAT ||
    !isText(file.salt) ||
    !isText(file.iv) ||
    !isText(file.ciphertext)
  ) {
    throw new Error('Selected file is not a valid Quillora encrypted backup.')
  }
  const iterations = typeof file.iterations === 'number' ? Math.trunc(file.iterations) : KDF_ITERATIONS
  if (!(iterations >= MIN_BACKUP_ITERATIONS && iterations <= MAX_BACKUP_ITERATIONS)) {
    throw new Error('Backup file has unsupported key derivation parameters.')
  }
  let plain: string
  try {
    const key = await deriveKey(password, base64ToBytes(file.salt), iterations)
    plain = await decryptText(key, { iv: file.iv, ciphertext: file.ciphertext })
  } catch {
    throw new Error('Incorrect backup password or corrupted backup file.')
  }
  let payload: Record<string, unknown>
  try {
    payload = JSON.parse(plain)
  } catch {
    throw new Error('Decrypted backup content is malformed.')
  }
  if (!isRecord(payload) || !Array.isArray(payload.profiles))
    throw new Error('Backup payload is missing connection profiles.')
  const list = (v: unknown) => (Array.isArray(v) ? v.filter(isText) : [])
  return {
    version: 1,
    exportedAt: isText(payload.exportedAt) ? payload.exportedAt : new Date().toISOString(),
    profiles: payload.profiles,
    secrets: isRecord(payload.secrets) ? (payload.secrets as Record<string, string>) : {},
    localBookmarks: list(payload.localBookmarks),
    remoteBookmarks: list(payload.remoteBookmarks),
  }
}

export const useVaultStore = defineStore('vault', () => {
  const isInitialized = ref(false)
  const isUnlocked = ref(false)
  const showModal = ref(false)
  const modalMode = ref<VaultModalMode>('unlock')
  // Plain, not reactive: the key never enters the devtools' view of the state.
  let vault: VaultFile | null = null
  // Bumped on every change of the vault data, so views of its entries follow it.
  const revision = ref(0)
  const setVault = (data: VaultFile | null) => {
    vault = data
    revision.value++
  }
  let key: CryptoKey | null = null
  let waiters: ((outcome: boolean) => void)[] = []

  async function saveVault(): Promise<void> {
    if (vault) await vaultSaveFile({ content: JSON.stringify(vault, null, 2) })
  }

  async function init(): Promise<void> {
    try {
      const text = await vaultLoadFile<string | null>()
      const parsed: unknown = typeof text === 'string' ? JSON.parse(text) : null
      setVault(isVaultFile(parsed) ? parsed : null)
    } catch (error) {
      console.error('Failed to load vault file:', error)
      setVault(null)
    }
    isInitialized.value = !!vault
  }

  const ensureLoaded = async () => {
    if (!isInitialized.value) await init()
  }

  async function newVault(password: string): Promise<{ data: VaultFile; key: CryptoKey }> {
    const salt = randomBytes(SALT_BYTES)
    const newKey = await deriveKey(password, salt, KDF_ITERATIONS)
    const check = await encryptText(newKey, CHECK_MARKER)
    return {
      data: { version: 1, salt: bytesToBase64(salt), iterations: KDF_ITERATIONS, check, entries: {} },
      key: newKey,
    }
  }

  async function setupMasterPassword(password: string): Promise<boolean> {
    const made = await newVault(password)
    const before = vault
    setVault(made.data)
    try {
      await saveVault()
    } catch (error) {
      setVault(before)
      throw error
    }
    key = made.key
    isInitialized.value = true
    isUnlocked.value = true
    return true
  }

  async function unlock(password: string): Promise<boolean> {
    if (!vault) await init()
    if (!vault) throw new Error('Vault is not initialized. Please set a master password first.')
    const data = vault
    try {
      const candidate = await deriveKey(password, base64ToBytes(data.salt), data.iterations || KDF_ITERATIONS)
      if ((await decryptText(candidate, data.check)) !== CHECK_MARKER) return false
      key = candidate
      isUnlocked.value = true
      return true
    } catch {
      return false
    }
  }

  function lock() {
    key = null
    isUnlocked.value = false
  }

  async function changeMasterPassword(current: string, next: string): Promise<boolean> {
    if (!(await unlock(current)) || !vault || !key) return false
    const plain: Record<string, string> = {}
    for (const [id, value] of Object.entries(vault.entries ?? {})) {
      try {
        plain[id] = await decryptText(key, value)
      } catch (error) {
        console.error(`Failed to decrypt entry ${id} during password change:`, error)
        return false
      }
    }
    const made = await newVault(next)
    for (const [id, secret] of Object.entries(plain)) made.data.entries![id] = await encryptText(made.key, secret)
    const old = { data: vault, key }
    setVault(made.data)
    try {
      await saveVault()
    } catch (error) {
      setVault(old.data)
      key = old.key
      throw error
    }
    key = made.key
    isUnlocked.value = true
    return true
  }

  async function resetVault(): Promise<boolean> {
    try {
      await vaultDeleteFile()
    } catch (error) {
      console.error('Failed to reset vault:', error)
      return false
    }
    setVault(null)
    key = null
    isInitialized.value = false
    isUnlocked.value = false
    return true
  }

  const hasSecretInVault = (id: string) =>
    revision.value >= 0 && !!vault?.entries && Object.prototype.hasOwnProperty.call(vault.entries, id)

  async function promptUnlock(): Promise<boolean> {
    await ensureLoaded()
    modalMode.value = vault ? 'unlock' : 'setup'
    showModal.value = true
    return new Promise<boolean>((resolve) => waiters.push(resolve))
  }

  function resolvePrompt(outcome: boolean) {
    showModal.value = false
    const waiting = waiters
    waiters = []
    for (const resolve of waiting) resolve(outcome)
  }

  // An unlocked vault, asking the user when needed; false when the user cancelled.
  async function ensureUnlocked(): Promise<boolean> {
    if (!isUnlocked.value && !(await promptUnlock())) return false
    return !!key && !!vault
  }

  // The entries change only with a successful save: a failed write leaves memory as the file is.
  async function writeEntries(
    change: (entries: Record<string, EncryptedValue>) => void | Promise<void>,
  ): Promise<void> {
    if (!vault) return
    const before = vault
    const entries = { ...(vault.entries ?? {}) }
    await change(entries)
    setVault({ ...vault, entries })
    try {
      await saveVault()
    } catch (error) {
      setVault(before)
      throw error
    }
  }

  async function saveSecret(id: string, secret: string): Promise<boolean> {
    await ensureLoaded()
    if (!(await ensureUnlocked())) return false
    const sealed = await encryptText(key!, secret)
    await writeEntries((entries) => void (entries[id] = sealed))
    return true
  }

  async function getSecret(id: string): Promise<string | null> {
    await ensureLoaded()
    if (!hasSecretInVault(id)) return null
    if (!(await ensureUnlocked())) return null
    try {
      return await decryptText(key!, vault!.entries![id])
    } catch (error) {
      console.error('Failed to decrypt secret for profile:', id, error)
      return null
    }
  }

  async function deleteSecret(id: string): Promise<void> {
    await ensureLoaded()
    if (hasSecretInVault(id)) await writeEntries((entries) => void delete entries[id])
  }

  async function exportEncryptedBackup(password: string) {
    if (!password || password.length < 4) throw new Error(SHORT_BACKUP_PASSWORD)
    await ensureLoaded()
    const profiles = await keychainListProfiles()
    const secrets: Record<string, string> = {}
    const stored = Object.entries(vault?.entries ?? {})
    if (vault && stored.length) {
      if (!(await ensureUnlocked())) {
        throw new Error('Unlock your Master Password Vault first to include saved passwords in the backup.')
      }
      for (const [id, value] of stored) {
        try {
          secrets[id] = await decryptText(key!, value)
        } catch (error) {
          console.warn(`Skipping unreadable vault secret for ${id}:`, error)
        }
      }
    }
    const exportedAt = new Date().toISOString()
    const payload: BackupPayload = {
      version: 1,
      exportedAt,
      profiles,
      secrets,
      localBookmarks: readBookmarks(LOCAL_BOOKMARKS_KEY),
      remoteBookmarks: readBookmarks(REMOTE_BOOKMARKS_KEY),
    }
    const content = await encryptBackupPayload(payload, password)
    const savedPath = await saveFileDialog<string | null>({
      defaultName: `quillora-backup-${exportedAt.slice(0, 10)}.quillora.json`,
      content,
      filterName: 'Quillora Encrypted Backup (*.json)',
      filterExt: 'json',
    })
    return { savedPath: savedPath ?? null, profileCount: profiles.length, secretCount: Object.keys(secrets).length }
  }

  async function importEncryptedBackup(text: string, password: string, replace = false) {
    const payload = await decryptBackupPayload(text, password)
    const restore = Object.entries(payload.secrets).filter(([id, v]) => id && isText(v) && v)
    await ensureLoaded()
    if (restore.length) {
      if (!vault) {
        await setupMasterPassword(password)
      } else if (!isUnlocked.value && !(await promptUnlock())) {
        throw new Error('Master Password Vault unlock cancelled. Unlock your vault to restore saved passwords.')
      }
      const sealed: [string, EncryptedValue][] = []
      for (const [id, secret] of restore) sealed.push([id, await encryptText(key!, secret)])
      const emptyFirst = replace || !vault!.entries
      await writeEntries((entries) => {
        if (emptyFirst) for (const id of Object.keys(entries)) delete entries[id]
        for (const [id, value] of sealed) entries[id] = value
      })
    } else if (replace && vault && isUnlocked.value) {
      await writeEntries((entries) => {
        for (const id of Object.keys(entries)) delete entries[id]
      })
    }
    const profiles = payload.profiles.map((p) => {
      const profile = isRecord(p) ? p : {}
      return { ...profile, has_saved_secret: isText(profile.id) && hasSecretInVault(profile.id) }
    })
    // The backup's records as they are: the backend's reader refuses any that is not a profile.
    const profileCount = await keychainImportProfiles<number>({
      profiles: profiles as unknown as SavedConnectionProfile[],
      replaceExisting: replace,
    })
    try {
      const merge = (key: string, incoming: string[]) =>
        localStorage.setItem(key, JSON.stringify(unique(replace ? incoming : [...readBookmarks(key), ...incoming])))
      merge(LOCAL_BOOKMARKS_KEY, payload.localBookmarks)
      merge(REMOTE_BOOKMARKS_KEY, payload.remoteBookmarks)
      window.dispatchEvent(new Event('quillora:bookmarks-updated'))
    } catch {
      // bookmarks are a convenience: the profiles and secrets are already restored
    }
    return {
      profileCount,
      secretCount: restore.length,
      bookmarkCount: payload.localBookmarks.length + payload.remoteBookmarks.length,
    }
  }

  return {
    isInitialized,
    isConfigured: computed(() => isInitialized.value),
    isUnlocked,
    showModal,
    modalMode,
    init,
    setupMasterPassword,
    unlock,
    lock,
    changeMasterPassword,
    resetVault,
    hasSecretInVault,
    saveSecret,
    getSecret,
    deleteSecret,
    promptUnlock,
    resolvePrompt,
    encryptBackupPayload,
    decryptBackupPayload,
    exportEncryptedBackup,
    importEncryptedBackup,
  }
})
