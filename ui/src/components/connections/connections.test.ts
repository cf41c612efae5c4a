import {
  keychainDeleteProfile,
  keychainGetSecret,
  keychainImportProfiles,
  keychainListProfiles,
  keychainSaveProfile,
  sshConnect,
  sshListConfigHosts,
  vaultLoadFile,
  vaultSaveFile,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import type { SavedConnectionProfile } from '@/stores/keychain'
import { useVaultStore } from '@/stores/vault'
import {
  classifyLogLine,
  describeConnectError,
  folderCards,
  folderNames,
  planSave,
  sshConfigProfiles,
  switchProtocol,
  type ProfileForm,
} from '@/utils/connections'
import ConnectionManagerModal from './ConnectionManagerModal.vue'
import { emptyForm } from './manager'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const profile = (over: Partial<SavedConnectionProfile>): SavedConnectionProfile => ({
  id: 'p',
  name: 'n',
  group: null,
  protocol: 'sftp',
  host: 'h',
  port: 22,
  username: 'u',
  auth_type: 'Password',
  key_path: null,
  has_saved_secret: false,
  default_remote_path: null,
  allow_invalid_certs: false,
  created_at: 1,
  ...over,
})

describe('folders and search', () => {
  const list = [
    profile({ id: '1', name: 'alpha', group: 'Work' }),
    profile({ id: '2', name: 'beta', group: 'work ' }),
    profile({ id: '3', name: 'gamma', host: 'ungrouped.example' }),
    profile({ id: '4', name: 'delta', group: '  ' }),
  ]
  const view = (search: string, filter: string) =>
    folderCards(list, search, filter).map((c) => [c.name, c.profiles.map((p) => p.id)])

  it('keeps "Work" and "work " as two folders that "WORK" finds', () => {
    expect(folderNames(list).sort()).toEqual(['work', 'Work'].sort())
    expect(
      view('WORK', 'all')
        .flatMap(([, ids]) => ids)
        .sort(),
    ).toEqual(['1', '2'])
  })

  it.each([
    ['', 'all', [['Default / Ungrouped', ['3', '4']]], 2],
    ['', 'Work', [['Work', ['1']]], 0],
    ['', '__ungrouped__', [['Default / Ungrouped', ['3', '4']]], 0],
    ['ungrouped.EXAMPLE', 'all', [['Default / Ungrouped', ['3']]], 0],
    ['nothing', 'all', [], 0],
  ])('search %j with filter %s shows %j', (search, filter, last, folders) => {
    const cards = view(search, filter)
    expect(cards.slice(folders)).toEqual(last)
  })
})

describe('SSH config import', () => {
  const hosts = [
    {
      alias: 'web server.prod',
      host: 'web.example',
      port: 2222,
      username: 'deploy',
      identity_file: ' /home/me/.ssh/id_web ',
    },
    { alias: 'db', host: 'DB.example', port: 22, username: 'root', identity_file: null },
    { alias: 'Known', host: 'k', port: 22, username: 'x', identity_file: null },
    { alias: 'same-address', host: 'other.example', port: 22, username: 'me', identity_file: '' },
  ]
  const existing = [
    profile({ name: 'known' }),
    profile({ host: 'db.EXAMPLE', port: 22, username: 'root' }),
    profile({ protocol: 'ftp', host: 'other.example', port: 22, username: 'me' }),
  ]

  it('builds profiles for hosts not saved by name or SSH address, with the id rule', () => {
    const made = sshConfigProfiles(hosts, existing, 1700000000)
    expect(made.map((p) => [p.id, p.group, p.auth_type, p.key_path, p.port])).toEqual([
      ['sshcfg-1700000000-0-web_server_prod', 'SSH Config', 'KeyFile', '/home/me/.ssh/id_web', 2222],
      ['sshcfg-1700000000-3-same-address', 'SSH Config', 'Agent', null, 22],
    ])
  })
})

describe('describeConnectError', () => {
  it.each([
    [
      'Failed to connect to h:22: Connection refused (os error 111)',
      'Connection actively refused on h:2200. Verify the host address, port, and that the service is running.',
    ],
    [
      'No connection could be made because the target machine actively refused it',
      'Connection actively refused on h:2200. Verify the host address, port, and that the service is running.',
    ],
    [
      'os error 10061',
      'Connection actively refused on h:2200. Verify the host address, port, and that the service is running.',
    ],
    [
      'kind: ConnectionRefused',
      'Connection actively refused on h:2200. Verify the host address, port, and that the service is running.',
    ],
    [
      'Connection to h:2200 timed out after 10 seconds',
      'Connection timed out after 10s. Verify that host h is reachable and not blocked by a firewall.',
    ],
    ['Authentication failed: invalid password', "Authentication failed: Invalid credentials for user 'bob'."],
    ['Authentication failed: private key rejected', "Authentication failed: Invalid credentials for user 'bob'."],
    [
      "FTP authentication failed for user 'bob': 530 Login incorrect.",
      "Authentication failed: Invalid credentials for user 'bob'.",
    ],
    ['connection refused', 'connection refused'],
    ['Authentication Failed', 'Authentication Failed'],
    ['Something else', 'Something else'],
  ])('%j becomes %j', (message, shown) => {
    expect(describeConnectError(message, 'h', 2200, 'bob')).toBe(shown)
  })

  it.each([
    ['Authentication failed: invalid password', 'error'],
    ['Connection refused', 'error'],
    ['Authentication verified (password).', 'success'],
    ['PTY Shell ready. Connection established.', 'success'],
    ['Connecting to SSH server at h:22...', 'info'],
  ])('classes the log line %j as %s', (line, type) => {
    expect(classifyLogLine(line)).toBe(type)
  })
})

describe('the profile form', () => {
  it.each([
    ['sftp', 'ftp', 22, 21],
    ['ftp', 'sftp', 21, 22],
    ['sftp', 'ftps', 22, 21],
    ['ftps', 'sftp', 990, 22],
    ['ftp', 'ftps', 990, 990],
    ['ftps', 'ftp', 990, 21],
    ['sftp', 'ftp', 2222, 2222],
    ['ftp', 'ftps', 2222, 2222],
    ['ftps', 'sftp', 2222, 2222],
  ] as const)('switching %s to %s turns port %i into %i', (_from, to, port, want) => {
    expect(switchProtocol(to, port, 'KeyFile')).toEqual({ port: want, auth: to === 'sftp' ? 'KeyFile' : 'Password' })
  })

  const form = (over: Partial<ProfileForm>): ProfileForm => ({
    ...emptyForm(),
    host: ' host ',
    username: ' me ',
    ...over,
  })
  const now = new Date(1700000000123)
  const none = () => false

  it.each([
    [
      'an agent profile with a typed secret',
      { authType: 'Agent', secret: 'typed' },
      { has_saved_secret: false, auth_type: 'Agent' },
      false,
      true,
    ],
    ['a password saved to the vault', { secret: 'pw' }, { has_saved_secret: true }, true, false],
    ['a password not to be saved', { secret: 'pw', saveToKeychain: false }, { has_saved_secret: false }, false, true],
    [
      'an FTP profile keeps only password auth',
      { protocol: 'ftp', authType: 'KeyFile', keyPath: '/k', secret: 'pw' },
      { auth_type: 'Password', key_path: null },
      true,
      false,
    ],
    [
      'an empty name and port',
      { name: '  ', port: '' },
      { name: 'me@host', port: 22, id: 'prof-1700000000123', created_at: 1700000000 },
      false,
      false,
    ],
  ] as const)('%s', (_name, over, want, storeSecret, dropSecret) => {
    const plan = planSave(form(over as Partial<ProfileForm>), null, none, now)
    expect(plan.profile).toMatchObject(want)
    expect([plan.storeSecret, plan.dropSecret]).toEqual([storeSecret, dropSecret])
  })

  it('keeps an old vault secret when editing with the field empty', () => {
    const edited = profile({ id: 'e1', has_saved_secret: true, created_at: 5 })
    const plan = planSave(form({ saveToKeychain: true }), edited, (id) => id === 'e1', now)
    expect([plan.profile.id, plan.profile.has_saved_secret, plan.profile.created_at, plan.storeSecret]).toEqual([
      'e1',
      true,
      5,
      false,
    ])
  })
})

// The dialog over a fake backend: profiles, vault file, connects.
let profiles: SavedConnectionProfile[] = []
let vaultText: string | null = null
const saved: { profile: SavedConnectionProfile; secret: unknown }[] = []

function backend() {
  profiles = []
  vaultText = null
  saved.length = 0
  fakeBridge.handle(keychainListProfiles, () => profiles.map((p) => ({ ...p })))
  fakeBridge.handle(keychainSaveProfile, ({ profile: p, secret }) => {
    saved.push({ profile: p as SavedConnectionProfile, secret })
    profiles = [...profiles.filter((x) => x.id !== (p as SavedConnectionProfile).id), p as SavedConnectionProfile]
    return null
  })
  fakeBridge.handle(keychainImportProfiles, ({ profiles: list }) => {
    profiles = [...profiles, ...(list as SavedConnectionProfile[])]
    return (list as unknown[]).length
  })
  fakeBridge.handle(keychainGetSecret, () => null)
  fakeBridge.handle(vaultLoadFile, () => vaultText)
  fakeBridge.handle(vaultSaveFile, ({ content }) => void (vaultText = content as string))
  fakeBridge.handle(sshConnect, () => {
    throw 'Authentication failed: invalid password'
  })
}

async function openManager() {
  const pinia = createPinia()
  setActivePinia(pinia)
  const w = mount(ConnectionManagerModal, { global: { plugins: [pinia] }, attachTo: document.body })
  await flushPromises()
  return w
}
const text = (w: ReturnType<typeof mount>, testid: string) => w.find(`[data-testid="${testid}"]`).text()

beforeEach(() => {
  document.body.innerHTML = ''
  fakeBridge.reset()
  backend()
})

describe('the connection manager', () => {
  it('imports the SSH config once and then says all three hosts are already saved', async () => {
    fakeBridge.handle(sshListConfigHosts, () =>
      ['a', 'b', 'c'].map((alias) => ({
        alias,
        host: `${alias}.example`,
        port: 22,
        username: 'me',
        identity_file: null,
      })),
    )
    const w = await openManager()
    await w.find('[data-testid="import-ssh-config"]').trigger('click')
    await flushPromises()
    expect(text(w, 'manager-success')).toBe('Imported 3 hosts from ~/.ssh/config')
    expect(w.find('[data-folder="SSH Config"]').exists()).toBe(true)
    await w.find('[data-testid="import-ssh-config"]').trigger('click')
    await flushPromises()
    expect(text(w, 'manager-success')).toBe('All 3 hosts from ~/.ssh/config are already saved')
    w.unmount()
  })

  it('opens the password prompt for a profile without a saved password and shows the friendly failure', async () => {
    profiles = [profile({ id: 'p1', name: 'box', username: 'bob', port: 2200 })]
    const w = await openManager()
    await w.find('[data-testid="profile-connect"]').trigger('click')
    await flushPromises()
    expect(w.find('[data-testid="password-prompt"]').exists()).toBe(true)
    expect(w.text()).toContain('No saved password found. Waiting for password input...')
    await w.find('[data-testid="prompt-remember"]').setValue(false)
    await w.find('[data-testid="prompt-password"]').setValue('wrong')
    await w.find('[data-testid="password-prompt"] form').trigger('submit')
    await flushPromises()
    expect(text(w, 'prompt-error')).toBe("Authentication failed: Invalid credentials for user 'bob'.")
    expect(w.text()).toContain("Error: Authentication failed: Invalid credentials for user 'bob'.")
    expect(fakeBridge.calls.find((c) => c.cmd === sshConnect.commandName)?.args).toMatchObject({
      config: { auth: { type: 'Password', value: 'wrong' }, port: 2200 },
    })
    w.unmount()
  })

  it('refuses to add and connect without a password, and saves without connecting', async () => {
    const w = await openManager()
    await w.find('[data-testid="tab-add"]').trigger('click')
    await w.find('[data-testid="form-host"]').setValue('h.example')
    await w.find('[data-testid="form-username"]').setValue('me')
    await w.find('[data-testid="profile-form"]').trigger('submit')
    await flushPromises()
    expect(text(w, 'manager-error')).toBe('Please enter an SSH password')
    await w.find('[data-testid="form-save"]').trigger('click')
    await flushPromises()
    expect(text(w, 'manager-success')).toBe('Profile "me@h.example" saved successfully')
    expect(saved.map((s) => [s.profile.name, s.profile.has_saved_secret, s.secret])).toEqual([
      ['me@h.example', false, null],
    ])
    w.unmount()
  })

  it('a second Save & Connect after a failed one updates the profile the first saved, not a copy', async () => {
    const w = await openManager()
    await w.find('[data-testid="tab-add"]').trigger('click')
    await w.find('[data-testid="form-host"]').setValue('h.example')
    await w.find('[data-testid="form-username"]').setValue('me')
    await w.find('[data-testid="form-save-secret"]').setValue(false)
    await w.find('[data-testid="form-password"]').setValue('wrong')
    await w.find('[data-testid="form-connect"]').trigger('click')
    await flushPromises()
    expect(text(w, 'manager-error')).toBe("Authentication failed: Invalid credentials for user 'me'.")
    await w.find('[data-testid="form-port"]').setValue('2222')
    await w.find('[data-testid="form-password"]').setValue('right')
    await w.find('[data-testid="form-connect"]').trigger('click')
    await flushPromises()
    expect(profiles.map((p) => [p.name, p.port])).toEqual([['me@h.example', 2222]])
    expect(new Set(saved.map((s) => s.profile.id)).size).toBe(1)
    // A new add form makes a new profile again (its id is the time: let a millisecond pass).
    await new Promise((r) => setTimeout(r, 2))
    await w.find('[data-testid="tab-list"]').trigger('click')
    await w.find('[data-testid="tab-add"]').trigger('click')
    await w.find('[data-testid="form-host"]').setValue('other.example')
    await w.find('[data-testid="form-username"]').setValue('me')
    await w.find('[data-testid="form-save"]').trigger('click')
    await flushPromises()
    expect(profiles.map((p) => p.name)).toEqual(['me@h.example', 'me@other.example'])
    w.unmount()
  })

  it('sends an edit with an empty password and nothing saved back to the list, into the prompt', async () => {
    profiles = [profile({ id: 'p1', name: 'box' })]
    const w = await openManager()
    await w.find('[data-testid="profile-edit"]').trigger('click')
    await w.find('[data-testid="form-connect"]').trigger('click')
    await flushPromises()
    expect([
      w.find('[data-testid="profile-list"]').exists(),
      w.find('[data-testid="password-prompt"]').exists(),
    ]).toEqual([true, true])
    w.unmount()
  })

  it('deletes a profile together with its vault entry while the vault is locked', async () => {
    const vault = (setActivePinia(createPinia()), useVaultStore())
    await vault.setupMasterPassword('master')
    await vault.saveSecret('p1', 'pw')
    profiles = [profile({ id: 'p1', name: 'box', has_saved_secret: true })]
    fakeBridge.handle(keychainDeleteProfile, ({ id }) => void (profiles = profiles.filter((p) => p.id !== id)))
    const w = await openManager()
    expect(w.find('.badge--vault').exists()).toBe(true)
    await w.find('[data-testid="profile-delete"]').trigger('click')
    expect(w.text()).toContain('Encrypted vault credentials for this profile will also be removed.')
    await w.find('[data-testid="confirm-delete"]').trigger('click')
    await flushPromises()
    expect(JSON.parse(vaultText!).entries).toEqual({})
    expect(text(w, 'manager-success')).toBe('Profile deleted')
    w.unmount()
  })

  // As the naming dialogs take Enter in their field, the delete question takes it as its answer.
  it.each([
    ['Enter deletes', {}, []],
    ['Shift+Enter does not', { shiftKey: true }, ['p1']],
  ])('%s the profile the question names', async (_name, mods, left) => {
    profiles = [profile({ id: 'p1', name: 'box' })]
    fakeBridge.handle(keychainDeleteProfile, ({ id }) => void (profiles = profiles.filter((p) => p.id !== id)))
    const w = await openManager()
    await w.find('[data-testid="profile-delete"]').trigger('click')
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', ...mods }))
    await flushPromises()
    expect(profiles.map((p) => p.id)).toEqual(left)
    w.unmount()
  })
})
