// The connection manager's shared state and its connect flows: quick connect, the password prompt
// and save (with or without connecting). One instance per opening of the dialog, given to its parts
// through provide/inject.
import { inject, provide, reactive, type InjectionKey } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import { useKeychainStore, type SavedConnectionProfile } from '@/stores/keychain'
import { useSshStore, type SshAuthMethod } from '@/stores/ssh'
import { useVaultStore } from '@/stores/vault'
import {
  classifyLogLine,
  describeConnectError,
  formPort,
  logTime,
  planSave,
  protocolLabel,
  protocolOf,
  validateForm,
  type LogType,
  type ProfileForm,
} from '@/utils/connections'

export interface LogLine {
  time: string
  message: string
  type: LogType
}

export type ManagerTab = 'list' | 'add' | 'edit'
const SUCCESS_SHOWN_MS = 3500
const REMEMBER_LABEL = '"Remember password in Encrypted Vault"'
const SAVE_LABEL = '"Save password in Encrypted Vault"'

const messageOf = (e: unknown, fallback = '') =>
  (typeof e === 'string' && e) || (e instanceof Error && e.message) || fallback

export const emptyForm = (group = ''): ProfileForm => ({
  name: '',
  group,
  protocol: 'sftp',
  host: '',
  port: 22,
  username: '',
  authType: 'Password',
  secret: '',
  keyPath: '',
  defaultRemotePath: '',
  saveToKeychain: true,
  allowInvalidCerts: false,
})

export function formFromProfile(p: SavedConnectionProfile): ProfileForm {
  return {
    name: p.name,
    group: p.group ?? '',
    protocol: protocolOf(p),
    host: p.host,
    port: p.port,
    username: p.username,
    authType: p.auth_type || 'Password',
    secret: '',
    keyPath: p.key_path ?? '',
    defaultRemotePath: p.default_remote_path ?? '',
    saveToKeychain: p.has_saved_secret,
    allowInvalidCerts: p.allow_invalid_certs,
  }
}

class FlowError extends Error {}

export function createManager(events: { connected: (id: string) => void; close: () => void }) {
  const keychain = useKeychainStore()
  const vault = useVaultStore()
  const ssh = useSshStore()

  const state = reactive({
    tab: 'list' as ManagerTab,
    busy: false,
    saving: false,
    connecting: null as { id: string; name: string } | null,
    error: '',
    success: '',
    folderFilter: 'all',
    log: [] as LogLine[],
    form: emptyForm(),
    editing: null as SavedConnectionProfile | null,
    /** The profile an add form already saved: a retry after a failed connect updates it. */
    addedId: null as string | null,
    prompt: null as null | {
      profile: SavedConnectionProfile
      password: string
      remember: boolean
      error: string
      busy: boolean
    },
  })

  let successTimer: ReturnType<typeof setTimeout> | undefined
  function showSuccess(text: string) {
    state.success = text
    clearTimeout(successTimer)
    successTimer = setTimeout(() => (state.success = ''), SUCCESS_SHOWN_MS)
  }

  function log(message: string, type: LogType = 'info') {
    state.log.push({ time: logTime(new Date()), message, type })
  }
  const clearLog = () => (state.log = [])

  let unlisten: UnlistenFn | null = null
  let closed = false
  async function subscribe() {
    try {
      const stop = await listen<string>('ssh:connect_log', (e) =>
        log(String(e.payload), classifyLogLine(String(e.payload))),
      )
      if (closed) stop()
      else unlisten = stop
    } catch (error) {
      console.error('Failed to listen to ssh:connect_log', error)
    }
  }
  function dispose() {
    closed = true
    unlisten?.()
    clearTimeout(successTimer)
  }

  const ensureVault = async () => {
    if (!vault.isInitialized) await vault.init()
  }

  // A vault entry when there is one (null: the user cancelled the unlock), else the credential store's.
  async function savedSecret(profile: SavedConnectionProfile): Promise<string | null | undefined> {
    if (vault.isInitialized && vault.hasSecretInVault(profile.id)) {
      const secret = await vault.getSecret(profile.id)
      if (secret === null && !vault.isUnlocked) return null
      return secret ?? ''
    }
    return (await keychain.getSecret(profile.id)) ?? undefined
  }

  async function openConnection(profile: SavedConnectionProfile, auth: SshAuthMethod) {
    const protocol = protocolOf(profile)
    const remotePath = profile.default_remote_path || undefined
    let id: string
    if (protocol === 'ftp' || protocol === 'ftps') {
      log(`Connecting via ${protocol.toUpperCase()} to ${profile.host}:${profile.port}...`)
      const password = auth.type === 'Password' ? auth.value : ''
      id = await ssh.connectFtp(
        {
          host: profile.host,
          port: profile.port,
          username: profile.username,
          password: password || undefined,
          secure: protocol === 'ftps',
          allowInvalidCerts: protocol === 'ftps' && profile.allow_invalid_certs,
        },
        remotePath,
      )
      log('FTP session ready. Launching...', 'success')
    } else {
      log(`Connecting via SSH to ${profile.host}:${profile.port}...`)
      id = await ssh.connect({ host: profile.host, port: profile.port, username: profile.username, auth }, remotePath)
      log('SSH session established. Launching...', 'success')
    }
    events.connected(id)
    events.close()
  }

  function openPrompt(profile: SavedConnectionProfile) {
    state.prompt = { profile, password: '', remember: true, error: '', busy: false }
  }

  async function quickConnect(profile: SavedConnectionProfile) {
    if (state.busy) return
    state.error = ''
    clearLog()
    state.connecting = { id: profile.id, name: profile.name }
    state.busy = true
    log(`Initiating connection to "${profile.name}" (${profile.username}@${profile.host}:${profile.port})...`)
    try {
      await ensureVault()
      const auth = protocolOf(profile) === 'sftp' ? profile.auth_type : 'Password'
      if (auth === 'Agent') {
        log('Using system SSH agent for authentication...')
        await openConnection(profile, { type: 'Agent' })
      } else if (auth === 'KeyFile') {
        let passphrase: string | null | undefined
        if (profile.has_saved_secret) {
          log('Checking encrypted vault for key passphrase...')
          passphrase = await savedSecret(profile)
          if (passphrase === null) return log('Master password unlock cancelled.', 'error')
        }
        await openConnection(profile, {
          type: 'KeyFile',
          value: { path: profile.key_path ?? '', passphrase: passphrase || undefined },
        })
      } else {
        let password: string | null | undefined
        if (profile.has_saved_secret) {
          log('Checking encrypted vault for saved credentials...')
          password = await savedSecret(profile)
          if (password === null) return log('Master password unlock cancelled.', 'error')
        }
        if (!password) {
          log(
            profile.has_saved_secret && !vault.isInitialized
              ? 'Master password vault is not set up yet. Waiting for password input...'
              : 'No saved password found. Waiting for password input...',
          )
          openPrompt(profile)
          return
        }
        log('Credentials found. Connecting...')
        await openConnection(profile, { type: 'Password', value: password })
      }
    } catch (error) {
      console.error('Quick connect failed:', error)
      const text = describeConnectError(messageOf(error), profile.host, profile.port, profile.username)
      state.error = text
      log(`Error: ${text}`, 'error')
    } finally {
      state.busy = false
      state.connecting = null
    }
  }

  async function submitPrompt() {
    const prompt = state.prompt
    if (!prompt || prompt.busy) return
    if (!prompt.password) return void (prompt.error = 'Please enter a password')
    const { profile } = prompt
    prompt.error = ''
    prompt.busy = state.busy = true
    state.connecting = { id: profile.id, name: profile.name }
    clearLog()
    log(`Starting connection to "${profile.name}" (${profile.username}@${profile.host}:${profile.port})...`)
    try {
      if (prompt.remember) {
        await ensureVault()
        const existed = vault.isInitialized
        log(
          existed
            ? 'Saving credentials to encrypted vault...'
            : 'Master password vault not set up yet. Prompting to create master password...',
        )
        if (!(await vault.saveSecret(profile.id, prompt.password))) {
          throw new FlowError(
            existed
              ? `Master password vault unlock was cancelled. Uncheck ${REMEMBER_LABEL} to connect without saving.`
              : `Master password setup was cancelled. Create a master password to save credentials, or uncheck ${REMEMBER_LABEL}.`,
          )
        }
        await keychain.saveProfile({ ...profile, has_saved_secret: true }, null)
      }
      await openConnection(profile, { type: 'Password', value: prompt.password })
      state.prompt = null
    } catch (error) {
      const text = describeConnectError(messageOf(error), profile.host, profile.port, profile.username)
      prompt.error = text
      log(`Error: ${text}`, 'error')
    } finally {
      prompt.busy = state.busy = false
      state.connecting = null
    }
  }

  function openAddForm() {
    const f = state.folderFilter
    state.form = emptyForm(f === 'all' || f === '__ungrouped__' ? '' : f)
    state.editing = null
    state.addedId = null
    state.error = ''
    state.tab = 'add'
  }

  function openEditForm(profile: SavedConnectionProfile) {
    state.form = formFromProfile(profile)
    state.editing = profile
    state.addedId = null
    state.error = ''
    state.tab = 'edit'
  }

  async function save(connect: boolean) {
    const form = state.form
    const edited = state.editing ?? keychain.profiles.find((p) => p.id === state.addedId) ?? null
    state.error = ''
    if (connect) {
      state.busy = true
      clearLog()
    } else {
      state.saving = true
    }
    try {
      await ensureVault()
      const invalid = validateForm(form, !edited, connect)
      if (invalid) throw new FlowError(invalid)
      const { profile, storeSecret, dropSecret } = planSave(
        form,
        edited,
        (id) => vault.hasSecretInVault(id),
        new Date(),
      )
      if (connect) {
        state.connecting = { id: profile.id, name: profile.name }
        log(`Initiating connection to "${profile.name}" (${profile.host}:${profile.port})...`)
      }
      if (dropSecret) {
        await keychain.saveProfile(profile, null)
        await vault.deleteSecret(profile.id)
      } else if (storeSecret) {
        const existed = vault.isInitialized
        if (connect)
          log(
            existed
              ? 'Saving credentials to encrypted vault...'
              : 'Master password vault not set up yet. Prompting to create master password...',
          )
        if (!(await vault.saveSecret(profile.id, form.secret))) {
          throw new FlowError(
            existed
              ? `Master password vault unlock was cancelled. Unlock the vault to save the password, or uncheck ${SAVE_LABEL}.`
              : `Master password setup was cancelled. Create a master password to save the password, or uncheck ${SAVE_LABEL}.`,
          )
        }
        await keychain.saveProfile({ ...profile, has_saved_secret: true }, null)
      } else {
        await keychain.saveProfile(profile, null)
      }
      if (!state.editing) state.addedId = profile.id
      if (!connect) {
        state.tab = 'list'
        showSuccess(`Profile "${profile.name}" ${edited ? 'updated successfully' : 'saved successfully'}`)
        return
      }
      let secret = form.secret
      if (!secret && edited?.has_saved_secret && form.saveToKeychain) {
        if (vault.hasSecretInVault(profile.id)) {
          const found = await vault.getSecret(profile.id)
          if (found === null) throw new FlowError('Master password unlock cancelled.')
          secret = found
        } else {
          secret = (await keychain.getSecret(profile.id)) ?? ''
        }
      }
      if (profile.auth_type === 'Password' && !secret) {
        state.tab = 'list'
        state.busy = false
        const saved = keychain.profiles.find((p) => p.id === profile.id) ?? profile
        await quickConnect(saved)
        return
      }
      const auth: SshAuthMethod =
        profile.auth_type === 'Password'
          ? { type: 'Password', value: secret }
          : profile.auth_type === 'Agent'
            ? { type: 'Agent' }
            : { type: 'KeyFile', value: { path: form.keyPath.trim(), passphrase: secret || undefined } }
      await openConnection(profile, auth)
    } catch (error) {
      if (!(error instanceof FlowError)) console.error('Save failed:', error)
      const text = describeConnectError(messageOf(error), form.host, formPort(form.port), form.username)
      state.error = text
      if (connect) log(`Error: ${text}`, 'error')
    } finally {
      state.busy = false
      state.saving = false
      state.connecting = null
    }
  }

  // The vault button and notice: unlock or create, telling which it was.
  async function vaultPrompt() {
    const existed = vault.isInitialized
    if (await vault.promptUnlock())
      showSuccess(existed ? 'Master Password Vault unlocked' : 'Master Password Vault created and unlocked')
  }

  return {
    state,
    keychain,
    vault,
    log,
    clearLog,
    showSuccess,
    subscribe,
    dispose,
    protocolLabel,
    quickConnect,
    submitPrompt,
    openPrompt,
    openAddForm,
    openEditForm,
    save,
    vaultPrompt,
  }
}

export type Manager = ReturnType<typeof createManager>
const KEY: InjectionKey<Manager> = Symbol('connection-manager')
export const provideManager = (m: Manager) => provide(KEY, m)
export const useManager = () => inject(KEY)!

export const keyFileName = (path: string | null | undefined) => (path ?? '').split(/[\\/]/).pop() ?? ''
