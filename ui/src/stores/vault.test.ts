import {
  keychainImportProfiles,
  keychainListProfiles,
  saveFileDialog,
  vaultDeleteFile,
  vaultLoadFile,
  vaultSaveFile,
} from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { execFileSync } from 'node:child_process'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import { bytesToBase64, deriveKey, encryptText, randomBytes } from '@/utils/crypto'
import {
  decryptBackupPayload,
  encryptBackupPayload,
  LOCAL_BOOKMARKS_KEY,
  REMOTE_BOOKMARKS_KEY,
  useVaultStore,
  type BackupPayload,
} from './vault'

vi.mock('@/bridge', () => import('@/bridge/fake'))

// The backend's side: "vault.json" as text, and the profile store's import.
let file: string | null = null
let failSave = false
let imported: { profiles: { id: string; has_saved_secret: boolean }[]; replaceExisting: boolean } | null = null

function backend() {
  file = null
  failSave = false
  imported = null
  fakeBridge.handle(vaultLoadFile, () => file)
  fakeBridge.handle(vaultSaveFile, ({ content }) => {
    if (failSave) throw 'Failed to write vault file: disk full'
    file = content as string
    return null
  })
  fakeBridge.handle(vaultDeleteFile, () => void (file = null))
  fakeBridge.handle(keychainListProfiles, () => [
    { id: 'p1', name: 'one' },
    { id: 'p2', name: 'two' },
  ])
  fakeBridge.handle(keychainImportProfiles, (args) => {
    imported = args as typeof imported
    return imported!.profiles.length
  })
}

// A page start: a fresh, locked store over the same file.
function page() {
  setActivePinia(createPinia())
  return useVaultStore()
}

// Answers the master-password dialog once it shows, as a user typing `password` would.
function answerDialog(vault: ReturnType<typeof useVaultStore>, password: string | null) {
  const timer = setInterval(async () => {
    if (!vault.showModal) return
    clearInterval(timer)
    if (password === null) return vault.resolvePrompt(false)
    const ok = vault.modalMode === 'setup' ? await vault.setupMasterPassword(password) : await vault.unlock(password)
    vault.resolvePrompt(ok)
  }, 1)
}

const vaultFile = () => JSON.parse(file ?? 'null')

beforeEach(() => {
  localStorage.clear()
  fakeBridge.reset()
  backend()
})

describe('master password', () => {
  it('creates a vault, answers false to a wrong password and true to the right one after a restart', async () => {
    const vault = page()
    await vault.init()
    expect(vault.isInitialized).toBe(false)
    expect(await vault.setupMasterPassword('right')).toBe(true)
    expect(await vault.saveSecret('p1', 'pw-1')).toBe(true)
    const stored = vaultFile()
    expect(Object.keys(stored)).toEqual(['version', 'salt', 'iterations', 'check', 'entries'])
    expect([stored.version, stored.iterations, Object.keys(stored.entries)]).toEqual([1, 100000, ['p1']])
    expect(file).not.toContain('pw-1')
    expect(file!.split('\n')[1]).toBe('  "version": 1,')

    const again = page()
    await again.init()
    expect([again.isInitialized, again.isUnlocked]).toEqual([true, false])
    expect(await again.unlock('wrong')).toBe(false)
    expect(again.isUnlocked).toBe(false)
    expect(await again.unlock('right')).toBe(true)
    expect(await again.getSecret('p1')).toBe('pw-1')
  })

  it('opens a file without `iterations` with 100,000', async () => {
    await page().setupMasterPassword('right')
    const stored = vaultFile()
    delete stored.iterations
    file = JSON.stringify(stored)
    const vault = page()
    expect(await vault.unlock('right')).toBe(true)
  })

  it.each([
    ['no check', (v: Record<string, unknown>) => void delete v.check],
    ['not JSON', () => 'garbage{'],
  ])('counts a file with %s as no vault: a prompt opens in setup mode', async (_name, spoil) => {
    await page().setupMasterPassword('right')
    const stored = vaultFile()
    const spoiled = spoil(stored)
    file = typeof spoiled === 'string' ? spoiled : JSON.stringify(stored)
    const vault = page()
    void vault.promptUnlock()
    await vi.waitFor(() => expect(vault.showModal).toBe(true))
    expect([vault.modalMode, vault.isInitialized]).toEqual(['setup', false])
    vault.resolvePrompt(false)
  })

  it('answers a missing entry with null without asking, even while locked', async () => {
    await page().setupMasterPassword('right')
    const vault = page()
    expect(await vault.getSecret('nobody')).toBeNull()
    expect(vault.showModal).toBe(false)
  })

  it('shares one dialog between waiting callers and gives each the outcome', async () => {
    const vault = page()
    await vault.setupMasterPassword('right')
    await vault.saveSecret('p1', 'a')
    vault.lock()
    const both = Promise.all([vault.getSecret('p1'), vault.getSecret('p1')])
    answerDialog(vault, 'right')
    expect(await both).toEqual(['a', 'a'])
  })

  it('changes the password, re-encrypting every entry', async () => {
    const vault = page()
    await vault.setupMasterPassword('old1')
    await vault.saveSecret('p1', 'a')
    await vault.saveSecret('p2', 'b')
    expect(await vault.changeMasterPassword('nope', 'new1')).toBe(false)
    expect(await vault.changeMasterPassword('old1', 'new1')).toBe(true)
    const again = page()
    expect(await again.unlock('old1')).toBe(false)
    expect(await again.unlock('new1')).toBe(true)
    expect([await again.getSecret('p1'), await again.getSecret('p2')]).toEqual(['a', 'b'])
  })

  it('aborts a change on a corrupt entry and leaves the file as it was', async () => {
    const vault = page()
    await vault.setupMasterPassword('old1')
    await vault.saveSecret('p1', 'a')
    const stored = vaultFile()
    stored.entries.p2 = { ...stored.entries.p1, ciphertext: bytesToBase64(randomBytes(20)) }
    file = JSON.stringify(stored, null, 2)
    const before = file
    const again = page()
    expect(await again.changeMasterPassword('old1', 'new1')).toBe(false)
    expect(file).toBe(before)
    expect(await page().unlock('old1')).toBe(true)
  })

  it('rolls back a change whose save fails: the old password still unlocks', async () => {
    const vault = page()
    await vault.setupMasterPassword('old1')
    await vault.saveSecret('p1', 'a')
    failSave = true
    await expect(vault.changeMasterPassword('old1', 'new1')).rejects.toThrow('disk full')
    expect(await vault.getSecret('p1')).toBe('a')
    vault.lock()
    expect(await vault.unlock('new1')).toBe(false)
    expect(await vault.unlock('old1')).toBe(true)
    failSave = false
    expect(await page().unlock('old1')).toBe(true)
  })

  it('keeps memory as the file is when saving a secret fails', async () => {
    const vault = page()
    await vault.setupMasterPassword('pw12')
    failSave = true
    await expect(vault.saveSecret('p1', 'a')).rejects.toThrow('disk full')
    expect(vault.hasSecretInVault('p1')).toBe(false)
  })

  it('saves a first secret through setup when no vault exists, and stores nothing on cancel', async () => {
    const vault = page()
    answerDialog(vault, null)
    expect(await vault.saveSecret('p1', 'a')).toBe(false)
    expect(file).toBeNull()
    answerDialog(vault, 'made')
    expect(await vault.saveSecret('p1', 'a')).toBe(true)
    expect(await page().unlock('made')).toBe(true)
  })

  it('deletes an entry without unlocking, and reset removes the file', async () => {
    const vault = page()
    await vault.setupMasterPassword('pw12')
    await vault.saveSecret('p1', 'a')
    const locked = page()
    await locked.deleteSecret('p1')
    expect(Object.keys(vaultFile().entries)).toEqual([])
    expect(await locked.resetVault()).toBe(true)
    expect([file, locked.isInitialized, locked.isUnlocked]).toEqual([null, false, false])
    fakeBridge.handle(vaultDeleteFile, () => {
      throw 'Permission denied'
    })
    expect(await locked.resetVault()).toBe(false)
  })
})

// A backup as another writer would make it, with a chosen iteration count.
async function backupWith(iterations: number, written: number, payload: unknown, password = 'backup-pw') {
  const salt = randomBytes(16)
  const key = await deriveKey(password, salt, iterations)
  const sealed = await encryptText(key, JSON.stringify(payload))
  return JSON.stringify({
    format: 'quillora-encrypted-backup',
    iterations: written,
    salt: bytesToBase64(salt),
    ...sealed,
  })
}

const payload = (over: Partial<BackupPayload> = {}): BackupPayload => ({
  version: 1,
  exportedAt: '2025-01-31T12:34:56.789Z',
  profiles: [
    { id: 'p1', name: 'one' },
    { id: 'p2', name: 'two' },
  ],
  secrets: { p1: 'secret-1' },
  localBookmarks: ['/home/a'],
  remoteBookmarks: ['/srv'],
  ...over,
})

describe('encrypted backup', () => {
  it.each([
    [9999, 9999, false],
    [1000001, 1000001, false],
    [10000, 10000, true],
    [1000000, 1000000, true],
    [600000, 600000.9, true],
  ])(
    'derives with %i iterations written as %s: accepted %s',
    async (used, written, accepted) => {
      const text = await backupWith(used, written, payload())
      const outcome = decryptBackupPayload(text, 'backup-pw')
      if (accepted) await expect(outcome).resolves.toMatchObject({ secrets: { p1: 'secret-1' } })
      else await expect(outcome).rejects.toThrow('Backup file has unsupported key derivation parameters.')
    },
    30000,
  )

  it.each([
    ['', 'x', 'Please enter the backup password.'],
    ['not json', 'pw', 'Selected file is not valid JSON.'],
    [
      JSON.stringify({ format: 'other', salt: 'a', iv: 'b', ciphertext: 'c' }),
      'pw',
      'Selected file is not a valid Quillora encrypted backup.',
    ],
    [
      JSON.stringify({ format: 'quillora-encrypted-backup', salt: 'a', iv: 1, ciphertext: 'c' }),
      'pw',
      'Selected file is not a valid Quillora encrypted backup.',
    ],
  ])('refuses %j with its text', async (text, password, message) => {
    await expect(decryptBackupPayload(text, password === 'x' ? '' : password)).rejects.toThrow(message)
  })

  it('refuses a wrong password, malformed content and content without profiles', async () => {
    const good = await encryptBackupPayload(payload(), 'backup-pw')
    await expect(decryptBackupPayload(good, 'wrong-pw')).rejects.toThrow(
      'Incorrect backup password or corrupted backup file.',
    )
    await expect(
      decryptBackupPayload(
        await backupWith(100000, 100000, 'x').then((t) => t.replace(/"iterations":\d+,/, '')),
        'backup-pw',
      ),
    ).rejects.toThrow('Backup payload is missing connection profiles.')
    const salt = randomBytes(16)
    const sealed = await encryptText(await deriveKey('backup-pw', salt, 100000), '{not json')
    const malformed = JSON.stringify({ format: 'quillora-encrypted-backup', salt: bytesToBase64(salt), ...sealed })
    await expect(decryptBackupPayload(malformed, 'backup-pw')).rejects.toThrow('Decrypted backup content is malformed.')
  })

  it('writes the file members in order and refuses a short password', async () => {
    const text = await encryptBackupPayload(payload(), 'backup-pw')
    expect(Object.keys(JSON.parse(text))).toEqual([
      'app',
      'format',
      'version',
      'exportedAt',
      'kdf',
      'cipher',
      'iterations',
      'salt',
      'iv',
      'ciphertext',
    ])
    expect(JSON.parse(text).exportedAt).toBe('2025-01-31T12:34:56.789Z')
    await expect(encryptBackupPayload(payload(), 'abc')).rejects.toThrow(
      'Backup password must be at least 4 characters long.',
    )
  })

  it('exports the profiles, the decrypted secrets and the bookmarks', async () => {
    const vault = page()
    await vault.setupMasterPassword('master')
    await vault.saveSecret('p1', 'pw-1')
    vault.lock()
    localStorage.setItem(LOCAL_BOOKMARKS_KEY, JSON.stringify(['/l', 7]))
    let offered: Record<string, unknown> = {}
    fakeBridge.handle(saveFileDialog, (args) => ((offered = args), '/tmp/b.json'))
    answerDialog(vault, 'master')
    expect(await vault.exportEncryptedBackup('backup-pw')).toEqual({
      savedPath: '/tmp/b.json',
      profileCount: 2,
      secretCount: 1,
    })
    expect(offered.defaultName).toMatch(/^quillora-backup-\d{4}-\d\d-\d\d\.quillora\.json$/)
    expect([offered.filterName, offered.filterExt]).toEqual(['Quillora Encrypted Backup (*.json)', 'json'])
    const back = await decryptBackupPayload(offered.content as string, 'backup-pw')
    expect([back.secrets, back.localBookmarks, back.remoteBookmarks]).toEqual([{ p1: 'pw-1' }, ['/l'], []])
  })

  it('exports with an empty vault without asking and reports zero secrets', async () => {
    const vault = page()
    fakeBridge.handle(saveFileDialog, () => null)
    expect(await vault.exportEncryptedBackup('backup-pw')).toEqual({ savedPath: null, profileCount: 2, secretCount: 0 })
    expect(vault.showModal).toBe(false)
  })

  it('creates the vault from the backup password when importing secrets with no vault', async () => {
    const vault = page()
    const text = await encryptBackupPayload(payload(), 'backup-pw')
    expect(await vault.importEncryptedBackup(text, 'backup-pw')).toEqual({
      profileCount: 2,
      secretCount: 1,
      bookmarkCount: 2,
    })
    expect([vault.isInitialized, vault.isUnlocked]).toEqual([true, true])
    expect(imported!.profiles.map((p) => [p.id, p.has_saved_secret])).toEqual([
      ['p1', true],
      ['p2', false],
    ])
    expect(await page().unlock('backup-pw')).toBe(true)
  })

  it('merges entries and bookmarks, or replaces them', async () => {
    const vault = page()
    await vault.setupMasterPassword('master')
    await vault.saveSecret('old', 'kept')
    localStorage.setItem(LOCAL_BOOKMARKS_KEY, JSON.stringify(['/mine', '/home/a']))
    const events: string[] = []
    window.addEventListener('quillora:bookmarks-updated', (e) => events.push(e.type))
    const text = await encryptBackupPayload(payload({ localBookmarks: ['/home/a', '/new', '/new'] }), 'backup-pw')

    await vault.importEncryptedBackup(text, 'backup-pw')
    expect(Object.keys(vaultFile().entries).sort()).toEqual(['old', 'p1'])
    expect(JSON.parse(localStorage.getItem(LOCAL_BOOKMARKS_KEY)!)).toEqual(['/mine', '/home/a', '/new'])
    expect(imported!.replaceExisting).toBe(false)

    await vault.importEncryptedBackup(text, 'backup-pw', true)
    expect(Object.keys(vaultFile().entries)).toEqual(['p1'])
    expect(JSON.parse(localStorage.getItem(LOCAL_BOOKMARKS_KEY)!)).toEqual(['/home/a', '/new'])
    expect(JSON.parse(localStorage.getItem(REMOTE_BOOKMARKS_KEY)!)).toEqual(['/srv'])
    expect(imported!.replaceExisting).toBe(true)

    await vault.importEncryptedBackup(
      await encryptBackupPayload(payload({ secrets: {} }), 'backup-pw'),
      'backup-pw',
      true,
    )
    expect(vaultFile().entries).toEqual({})
    expect(events.length).toBe(3)
  })

  it('fails an import of secrets into a locked vault when the unlock is cancelled', async () => {
    await page().setupMasterPassword('master')
    const vault = page()
    answerDialog(vault, null)
    await expect(
      vault.importEncryptedBackup(await encryptBackupPayload(payload(), 'backup-pw'), 'backup-pw'),
    ).rejects.toThrow('Master Password Vault unlock cancelled. Unlock your vault to restore saved passwords.')
    expect(imported).toBeNull()
  })
})

// The same file format read and written by an independent implementation of the primitives.
const PYTHON = String.raw`
import base64, json, os, sys
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.pbkdf2 import PBKDF2HMAC
def key(password, salt, n):
    return PBKDF2HMAC(algorithm=hashes.SHA256(), length=32, salt=salt, iterations=n).derive(password.encode())
mode, password = sys.argv[1], sys.argv[2]
if mode == 'decrypt':
    f = json.load(sys.stdin)
    k = key(password, base64.b64decode(f['salt']), f['iterations'])
    print(AESGCM(k).decrypt(base64.b64decode(f['iv']), base64.b64decode(f['ciphertext']), None).decode())
else:
    salt, iv = os.urandom(16), os.urandom(12)
    payload = sys.stdin.read().encode()
    ct = AESGCM(key(password, salt, 100000)).encrypt(iv, payload, None)
    print(json.dumps({'app': 'Quillora', 'format': 'quillora-encrypted-backup', 'version': 1, 'iterations': 100000,
        'salt': base64.b64encode(salt).decode(), 'iv': base64.b64encode(iv).decode(), 'ciphertext': base64.b64encode(ct).decode()}))
`
const python = (mode: string, input: string) =>
  execFileSync('python3', ['-c', PYTHON, mode, 'backup-pw'], { input, encoding: 'utf8' })

// Two key derivations of 100,000 rounds and a python3 start each: slow on a busy machine.
describe('backup interop with python3-cryptography', () => {
  it('decrypts a backup written by the store', { timeout: 60_000 }, async () => {
    const text = await encryptBackupPayload(payload({ secrets: { p1: 'sé crèt ✓' } }), 'backup-pw')
    expect(JSON.parse(python('decrypt', text))).toEqual(payload({ secrets: { p1: 'sé crèt ✓' } }))
  })

  it('imports a backup written there', { timeout: 60_000 }, async () => {
    const text = python('encrypt', JSON.stringify(payload()))
    const vault = page()
    expect(await vault.importEncryptedBackup(text, 'backup-pw')).toEqual({
      profileCount: 2,
      secretCount: 1,
      bookmarkCount: 2,
    })
    expect(await vault.getSecret('p1')).toBe('secret-1')
  })
})
