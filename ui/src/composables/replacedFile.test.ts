import {
  getSystemFonts,
  sftpCheckConflict,
  sftpCopyLocalPaths,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpMoveLocalPaths,
  sftpMoveRemotePaths,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import type { FileEntry } from '@/composables/useBrowserListing'
import { useSshStore, type SessionEntry } from '@/stores/ssh'
import { useSftpStore } from '@/stores/sftp'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const file = (path: string): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  is_dir: false,
  size: 1,
  modified: 0,
})
const folder = (path: string): FileEntry => ({ ...file(path), is_dir: true })
const session = (sessionId: string): SessionEntry => ({
  sessionId,
  host: 'h',
  port: 21,
  username: 'u',
  protocol: 'ftp',
  status: 'connected',
  allowInvalidCerts: false,
})
const STEPS = [sftpMoveLocalPaths.commandName, sftpCopyLocalPaths.commandName, sftpMoveRemotePaths.commandName]

// A paste that stays on one side goes to a backend that replaces a same-named file without asking.
describe('paste on one side over a file of the same name', () => {
  const existing = new Set<string>()
  beforeEach(() => {
    setActivePinia(createPinia())
    fakeBridge.reset()
    localStorage.clear()
    existing.clear()
    fakeBridge.handle(sftpCheckConflict, ({ path }) => ({
      exists: existing.has(String(path)),
      size: 1,
      modified: 0,
    }))
    for (const cmd of STEPS) fakeBridge.handle(cmd, () => null)
    fakeBridge.handle(sftpListLocal, ({ dirPath }) => [dirPath, []])
    fakeBridge.handle(sftpListRemote, ({ path }) => [path, []])
    fakeBridge.handle(sftpGetGitStatus, () => null)
    fakeBridge.handle(sftpGetRemoteGitStatus, () => null)
    fakeBridge.handle(getSystemFonts, () => [])
    useSshStore().sessions = [session('f1')]
    vi.spyOn(console, 'error').mockImplementation(() => {})
  })
  afterEach(() => vi.restoreAllMocks())

  it.each<[string, 'local' | 'remote', 'copy' | 'cut', string, string]>([
    ['a local copy', 'local', 'copy', '/l/dst/a.txt', '/l/dst'],
    ['a local cut', 'local', 'cut', '/l/dst/a.txt', '/l/dst'],
    ['a cut inside one server', 'remote', 'cut', '/r/dst/a.txt', '/r/dst'],
  ])('%s is refused and the clipboard kept', async (_name, side, mode, taken, into) => {
    const s = useSftpStore()
    await s.listing.switchSession('f1', '/r')
    existing.add(taken)
    const entries = [folder(`/${side[0]}/src/docs`), file(`/${side[0]}/src/a.txt`)]
    if (mode === 'cut') s.files.cutToClipboard(side, entries, side === 'remote' ? 'f1' : undefined)
    else s.files.copyToClipboard(side, entries, side === 'remote' ? 'f1' : undefined)
    await expect(s.files.pasteFromClipboard(side, into)).rejects.toThrow(
      `A file named "a.txt" already exists in ${into}.`,
    )
    expect([fakeBridge.calls.filter((c) => STEPS.includes(c.cmd)), s.files.clipboard?.files.length]).toEqual([[], 2])
    // Without the clash the same paste goes through; a folder of the same name merges.
    existing.clear()
    existing.add(`${into}/docs`)
    await s.files.pasteFromClipboard(side, into)
    expect(fakeBridge.calls.filter((c) => STEPS.includes(c.cmd))).toHaveLength(1)
  })
})
