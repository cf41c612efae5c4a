import {
  sftpGetDefaultLocalPath,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
} from '@/bridge/commands'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { fakeBridge } from '@/bridge/fake'
import {
  LAST_LOCAL_PATH_KEY,
  LAST_REMOTE_PATH_PREFIX,
  changeIsInsideListedSubfolder,
  useBrowserListing,
} from './useBrowserListing'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const entry = (name: string, isDir = false) => ({
  name,
  path: `/x/${name}`,
  is_dir: isDir,
  is_symlink: false,
  symlink_target: null,
  size: 1,
  modified: 0,
  permissions: 0o644,
  owner: null,
  group: null,
})

// The server: "." and "" resolve to /home/u; every folder lists one file named after the call count.
let served = 0
const pending: ((value: unknown) => void)[] = []
let holdRemote = false
function backend() {
  served = 0
  fakeBridge.handle(sftpListRemote, ({ path }) => {
    const canonical = path === '.' ? '/home/u' : String(path)
    const answer = [canonical, [entry(`f${++served}`)]]
    if (!holdRemote) return answer
    return new Promise((resolve) => pending.push(() => resolve(answer)))
  })
  fakeBridge.handle(sftpListLocal, ({ dirPath }) => {
    const canonical = dirPath === '' ? '/home/me' : String(dirPath)
    if (canonical.includes('broken')) throw `Invalid local directory '${canonical}'`
    return [canonical, [entry(`l${++served}`), entry('sub', true)]]
  })
  fakeBridge.handle(sftpGetGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
  fakeBridge.handle(sftpGetRemoteGitStatus, () => ({ is_repo: false, root: null, branch: null, files: {} }))
  fakeBridge.handle(sftpGetDefaultLocalPath, () => '/home/me')
}

const listCalls = (cmd = sftpListRemote.commandName) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)
const names = (list: readonly { name: string }[]) => list.map((e) => e.name)

beforeEach(() => {
  vi.useFakeTimers()
  vi.setSystemTime(1_000_000)
  localStorage.clear()
  fakeBridge.reset()
  holdRemote = false
  pending.length = 0
  backend()
})
afterEach(() => vi.useRealTimers())

describe('the listing cache', () => {
  it('"." and the home folder it resolves to share one entry', async () => {
    const l = useBrowserListing()
    await l.switchSession('s1')
    await l.fetchRemoteDir('s1', '/home/u/')
    expect([listCalls().length, l.remotePath.value, names(l.remoteFiles.value)]).toEqual([1, '/home/u', ['f1']])
    expect(localStorage.getItem(LAST_REMOTE_PATH_PREFIX + 's1')).toBe('/home/u')
  })

  it.each([
    [59_000, 1, ['f1']],
    [61_000, 2, ['f2']],
  ])('a folder listed %i ms ago: %i backend calls, shows %j', async (age, count, shown) => {
    const l = useBrowserListing()
    await l.switchSession('s1', '/srv')
    vi.setSystemTime(1_000_000 + age)
    holdRemote = true
    const again = l.fetchRemoteDir('s1', '/srv')
    // A stale entry is on screen at once while the refresh icon spins.
    expect([names(l.remoteFiles.value), l.isBackgroundRefreshingRemote.value, l.isLoadingRemote.value]).toEqual([
      ['f1'],
      count === 2,
      false,
    ])
    pending.forEach((release) => release(undefined))
    await again
    expect([listCalls().length, names(l.remoteFiles.value), l.isBackgroundRefreshingRemote.value]).toEqual([
      count,
      shown,
      false,
    ])
  })

  it('a late answer of an older request only fills the cache', async () => {
    const l = useBrowserListing()
    await l.switchSession('s1', '/start')
    holdRemote = true
    const a = l.fetchRemoteDir('s1', '/a')
    const b = l.fetchRemoteDir('s1', '/b')
    pending[1](undefined)
    await b
    pending[0](undefined)
    await a
    expect([l.remotePath.value, l.sessionRemotePaths.get('s1')]).toEqual(['/b', '/b'])
    holdRemote = false
    await l.fetchRemoteDir('s1', '/a')
    expect([listCalls().length, l.remotePath.value]).toEqual([3, '/a'])
  })

  it('a cached folder that fails to list keeps its entries without an error; an uncached one shows the error', async () => {
    const l = useBrowserListing()
    await l.fetchLocalDir('/data')
    fakeBridge.handle(sftpListLocal, () => {
      throw "Failed to read local directory '/data': gone"
    })
    expect(await l.fetchLocalDir('/data', { force: true })).toBe(false)
    expect([names(l.localFiles.value), l.localError.value]).toEqual([['l1', 'sub'], null])
    expect(await l.fetchLocalDir('/other')).toBe(false)
    expect(l.localError.value).toBe("Failed to read local directory '/data': gone")
  })

  it('the default local folder is cached under its own path, never under "/"', async () => {
    const l = useBrowserListing()
    await l.fetchLocalDir('')
    await l.fetchLocalDir('/')
    expect([listCalls(sftpListLocal.commandName).map((a) => a.dirPath), l.localPath.value]).toEqual([['', '/'], '/'])
    await l.fetchLocalDir('/home/me/')
    expect(listCalls(sftpListLocal.commandName).length).toBe(2)
  })
})

describe('sessions', () => {
  it('switching back to a session shows its remembered folder before any answer', async () => {
    const l = useBrowserListing()
    await l.switchSession('s1', '/srv')
    await l.switchSession('s2')
    holdRemote = true
    void l.switchSession('s1')
    expect([l.currentSessionId.value, l.remotePath.value, names(l.remoteFiles.value)]).toEqual(['s1', '/srv', ['f1']])
  })

  it('a new session starts in its last folder from local storage', async () => {
    localStorage.setItem(LAST_REMOTE_PATH_PREFIX + 's9', '/var/www')
    const l = useBrowserListing()
    await l.switchSession('s9')
    expect(listCalls()).toEqual([{ sessionId: 's9', path: '/var/www' }])
  })

  it('closing the current session empties the remote side and drops its answer in flight', async () => {
    const l = useBrowserListing()
    await l.switchSession('s1', '/srv')
    holdRemote = true
    const late = l.fetchRemoteDir('s1', '/late')
    l.clearSession('s1')
    pending[0](undefined)
    await late
    expect([l.currentSessionId.value, l.remotePath.value, l.remoteFiles.value, l.sessionRemotePaths.has('s1')]).toEqual(
      [null, '.', [], false],
    )
  })
})

describe('background refresh after a transfer', () => {
  it.each([
    ['into a subfolder the listing shows', '/data/sub/x.bin', 0],
    ['into the shown folder', '/data/x.bin', 1],
    ['into a subfolder not listed', '/data/other/x.bin', 1],
    ['outside the shown folder', '/elsewhere/x.bin', 1],
    ['without a path', undefined, 1],
  ])('%s: %i refreshes', async (_, path, refreshes) => {
    const l = useBrowserListing()
    await l.fetchLocalDir('/data')
    l.triggerBackgroundLocalRefresh(path)
    await vi.advanceTimersByTimeAsync(0)
    expect(listCalls(sftpListLocal.commandName).length - 1).toBe(refreshes)
  })

  it('a second refresh within 1.5 s does nothing', async () => {
    const l = useBrowserListing()
    await l.switchSession('s1', '/srv')
    l.triggerBackgroundRemoteRefresh('s1', '/srv/a')
    vi.setSystemTime(1_001_499)
    l.triggerBackgroundRemoteRefresh('s1', '/srv/b')
    l.triggerBackgroundRemoteRefresh('other', '/srv/b')
    vi.setSystemTime(1_001_500)
    l.triggerBackgroundRemoteRefresh('s1', '/srv/c')
    await vi.advanceTimersByTimeAsync(0)
    expect(listCalls().length).toBe(3)
  })

  it.each([
    ['/', '/a/b', ['a'], true],
    ['/', '/b/c', ['a'], false],
    ['C:/x/', 'C:/x/a/f', ['a'], true],
    ['/x', '/x/f', ['f'], false],
  ])('folder %j, change %j, entries %j: inside a listed subfolder %s', (folder, changed, entries, inside) => {
    expect(
      changeIsInsideListedSubfolder(
        folder,
        changed,
        entries.map((name) => ({ name })),
      ),
    ).toBe(inside)
  })
})

describe('initLocal', () => {
  it('falls back from a remembered folder that fails to the default one, without an error text', async () => {
    localStorage.setItem(LAST_LOCAL_PATH_KEY, '/broken')
    const l = useBrowserListing()
    await l.initLocal()
    expect([
      l.localPath.value,
      l.localError.value,
      l.isLoadingLocal.value,
      localStorage.getItem(LAST_LOCAL_PATH_KEY),
    ]).toEqual(['/home/me', null, false, '/home/me'])
  })
})
