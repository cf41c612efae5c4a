import { ftpConnect, sshConnect, sshDisconnect, sshListSessions } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'
import { createPinia, setActivePinia } from 'pinia'
import { fakeBridge } from '@/bridge/fake'
import {
  ACTIVE_SESSION_KEY,
  CONNECT_CONFIGS_KEY,
  useSshStore,
  type FtpConnectConfig,
  type SshConnectConfig,
} from './ssh'

vi.mock('@/bridge', () => import('@/bridge/fake'))

const password: SshConnectConfig = {
  host: 'h1',
  port: 22,
  username: 'u',
  auth: { type: 'Password', value: 's3cret-pw' },
}
const keyFile: SshConnectConfig = {
  host: 'h2',
  port: 2222,
  username: 'k',
  auth: { type: 'KeyFile', value: { path: '/k/id', passphrase: 'key-pass' } },
}
const agent: SshConnectConfig = {
  host: 'h3',
  port: 22,
  username: 'a',
  auth: { type: 'Agent' },
  cols: 100,
  rows: 30,
  term: 'xterm',
}
const ftp: FtpConnectConfig = { host: 'f', port: 21, username: 'fu', password: 'ftp-pw', secure: true }

const stored = () => JSON.parse(sessionStorage.getItem(CONNECT_CONFIGS_KEY) ?? 'null')

// The backend: the SSH and FTP connects hand out ids in order; the session list answers `open`.
let next = 0
let open: { session_id: string; host: string; port: number; username: string; protocol: string }[] = []
function backend() {
  next = 0
  open = []
  fakeBridge.handle(sshConnect, () => `ssh-${++next}`)
  fakeBridge.handle(ftpConnect, () => `ftp-${++next}`)
  fakeBridge.handle(sshDisconnect, () => null)
  fakeBridge.handle(sshListSessions, () => open)
}

// A page (re)load: a fresh store over the same browser storage.
function page() {
  setActivePinia(createPinia())
  return useSshStore()
}

const ids = (s: ReturnType<typeof useSshStore>) => s.sessions.map((e) => e.sessionId)
const argsOf = (cmd: string) => fakeBridge.calls.filter((c) => c.cmd === cmd).map((c) => c.args)

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  fakeBridge.reset()
  backend()
  window.innerWidth = 1280
  window.innerHeight = 800
})

describe('connect', () => {
  it('shows a connecting tab that becomes the connected, active session in place', async () => {
    const s = page()
    await s.connect(agent)
    let release!: () => void
    fakeBridge.handle(sshConnect, () => new Promise((r) => (release = () => r('ssh-late'))))
    const pending = s.connect(password, '/srv')
    expect(s.sessions[1]).toMatchObject({
      status: 'connecting',
      host: 'h1',
      protocol: 'sftp',
      defaultRemotePath: '/srv',
    })
    expect(s.sessions[1].sessionId).toMatch(/^temp-\d+$/)
    release()
    expect(await pending).toBe('ssh-late')
    expect(s.sessions.map((e) => [e.sessionId, e.status])).toEqual([
      ['ssh-1', 'connected'],
      ['ssh-late', 'connected'],
    ])
    expect([s.activeSessionId, s.activeSession?.host, localStorage.getItem(ACTIVE_SESSION_KEY)]).toEqual([
      'ssh-late',
      'h1',
      'ssh-late',
    ])
  })

  it('asks for the estimated PTY size unless the configuration gives one', async () => {
    const s = page()
    await s.connect(password)
    await s.connect(agent)
    expect(argsOf(sshConnect.commandName)).toEqual([
      {
        config: {
          host: 'h1',
          port: 22,
          username: 'u',
          auth: password.auth,
          cols: 153,
          rows: 38,
          term: 'xterm-256color',
        },
      },
      { config: { host: 'h3', port: 22, username: 'a', auth: { type: 'Agent' }, cols: 100, rows: 30, term: 'xterm' } },
    ])
  })

  it('never leaves two connecting tabs with one id', async () => {
    fakeBridge.handle(sshConnect, () => new Promise(() => {}))
    const s = page()
    void s.connect(password)
    void s.connect(agent)
    expect(new Set(ids(s)).size).toBe(2)
  })

  it.each([
    ['ssh', 'Connection to h1:22 timed out after 10 seconds', 'Connection to h1:22 timed out after 10 seconds'],
    ['ssh', new Error('boom'), 'boom'],
    ['ssh', '', 'Connection failed'],
    ['ftp', '', 'FTP Connection failed'],
    [
      'ftp',
      "FTP authentication failed for user 'fu': 530 Login incorrect.",
      "FTP authentication failed for user 'fu': 530 Login incorrect.",
    ],
  ])('a failed %s connect rejecting with %j leaves no tab and fails with %j', async (kind, rejection, message) => {
    fakeBridge.handle(kind === 'ssh' ? sshConnect : ftpConnect, () => Promise.reject(rejection))
    const s = page()
    const attempt = kind === 'ssh' ? s.connect(password) : s.connectFtp(ftp)
    await expect(attempt).rejects.toThrow(new Error(message))
    expect([s.sessions, s.activeSessionId, stored()]).toEqual([[], null, {}])
  })

  it('opens FTP sessions with their protocol and certificate choice', async () => {
    const s = page()
    await s.connectFtp(ftp, '/pub')
    await s.connectFtp({
      host: 'f2',
      port: 21,
      username: 'anonymous',
      password: '',
      secure: false,
      allowInvalidCerts: true,
    })
    expect(s.sessions.map((e) => [e.protocol, e.allowInvalidCerts, e.defaultRemotePath])).toEqual([
      ['ftps', false, '/pub'],
      ['ftp', true, undefined],
    ])
    expect(argsOf(ftpConnect.commandName)).toEqual([
      { host: 'f', port: 21, username: 'fu', password: 'ftp-pw', secure: true, allowInvalidCerts: false },
      { host: 'f2', port: 21, username: 'anonymous', password: null, secure: false, allowInvalidCerts: true },
    ])
  })
})

describe('stored connect configurations', () => {
  it('hold no password or passphrase, only whether one was left out', async () => {
    const s = page()
    await s.connect(password)
    await s.connect(keyFile)
    await s.connect(agent)
    await s.connectFtp(ftp)
    const text = sessionStorage.getItem(CONNECT_CONFIGS_KEY)!
    for (const secret of ['s3cret-pw', 'key-pass', 'ftp-pw']) expect(text).not.toContain(secret)
    expect(stored()).toEqual({
      'ssh-1': { host: 'h1', port: 22, username: 'u', auth: { type: 'Password', value: '' }, secretRemoved: true },
      'ssh-2': {
        host: 'h2',
        port: 2222,
        username: 'k',
        auth: { type: 'KeyFile', value: { path: '/k/id' } },
        secretRemoved: true,
      },
      'ssh-3': agent,
      'ftp-4': { host: 'f', port: 21, username: 'fu', secure: true, allowInvalidCerts: false, secretRemoved: true },
    })
  })

  it('drop fields they do not know, and a secret an older page wrote is removed when read', async () => {
    sessionStorage.setItem(
      CONNECT_CONFIGS_KEY,
      JSON.stringify({
        old: { ...password, token: 'x', auth: { type: 'Password', value: 'leaked' } },
      }),
    )
    page()
    expect(stored()).toEqual({
      old: { host: 'h1', port: 22, username: 'u', auth: { type: 'Password', value: '' }, secretRemoved: true },
    })
  })

  it.each(['not json', '[1,2]', '"text"'])('an unreadable value %j gives none', async (text) => {
    sessionStorage.setItem(CONNECT_CONFIGS_KEY, text)
    await expect(page().reconnect('x')).rejects.toThrow('No connection config available to reconnect')
  })
})

describe('reconnect', () => {
  it('replaces the second of three sessions in its place with the new, active one', async () => {
    const s = page()
    await s.connect(agent)
    await s.connect(password, '/home/u')
    await s.connectFtp(ftp)
    s.setActiveSession('ssh-1')
    const tab = s.tabKey('ssh-2')
    expect(await s.reconnect('ssh-2')).toBe('ssh-4')
    expect(ids(s)).toEqual(['ssh-1', 'ssh-4', 'ftp-3'])
    expect([s.tabKey('ssh-4'), s.currentSessionId('ssh-2'), s.currentSessionId('ssh-1')]).toEqual([
      tab,
      'ssh-4',
      'ssh-1',
    ])
    expect([s.activeSessionId, s.activeSession?.defaultRemotePath]).toEqual(['ssh-4', '/home/u'])
    // the full configuration, password included, is what opened the new session
    expect(argsOf(sshConnect.commandName).at(-1)).toMatchObject({
      config: { auth: { type: 'Password', value: 's3cret-pw' } },
    })
    expect(argsOf(sshDisconnect.commandName)).toEqual([{ sessionId: 'ssh-2' }])
  })

  it('keeps the old session when the new connect fails', async () => {
    const s = page()
    await s.connect(agent)
    fakeBridge.handle(sshConnect, () => Promise.reject('Failed to connect to h3:22: refused'))
    await expect(s.reconnect('ssh-1')).rejects.toThrow('Failed to connect to h3:22: refused')
    expect([ids(s), s.activeSessionId]).toEqual([['ssh-1'], 'ssh-1'])
    expect(argsOf(sshDisconnect.commandName)).toEqual([])
  })

  it('a hang-up marks its tab lost, shown or not; the reconnect takes its place, connected, and a line of reconnects leads to the last', async () => {
    const s = page()
    await s.connect(agent)
    await s.connect(password)
    await s.connectFtp(ftp)
    const status = () => s.sessions.map((e) => `${e.sessionId}:${e.status}`)
    fakeBridge.emit('ssh:connection_lost:ssh-1', null)
    expect(status()).toEqual(['ssh-1:lost', 'ssh-2:connected', 'ftp-3:connected'])
    expect(fakeBridge.listenerCount('ssh:connection_lost:ftp-3')).toBe(0)
    // A failed attempt leaves the tab lost.
    fakeBridge.handle(sshConnect, () => Promise.reject('refused'))
    await expect(s.reconnect('ssh-1')).rejects.toThrow('refused')
    expect(status()).toEqual(['ssh-1:lost', 'ssh-2:connected', 'ftp-3:connected'])
    backend()
    next = 3
    expect(await s.reconnect('ssh-1')).toBe('ssh-4')
    expect(await s.reconnect('ssh-4')).toBe('ssh-5')
    expect([status(), s.activeSessionId]).toEqual([['ssh-5:connected', 'ssh-2:connected', 'ftp-3:connected'], 'ssh-5'])
    expect([
      s.currentSessionId('ssh-1'),
      s.currentSessionId('ssh-4'),
      s.currentSessionId('ssh-2'),
      s.tabKey('ssh-5'),
    ]).toEqual(['ssh-5', 'ssh-5', 'ssh-2', 'ssh-1'])
    // The sessions left behind are no longer heard; the new one is.
    expect(['ssh-1', 'ssh-4', 'ssh-5'].map((id) => fakeBridge.listenerCount(`ssh:connection_lost:${id}`))).toEqual([
      0, 0, 1,
    ])
    fakeBridge.emit('ssh:connection_lost:ssh-5', null)
    expect(status()[0]).toBe('ssh-5:lost')
  })

  it('fails for a session this page never opened', async () => {
    await expect(page().reconnect('nope')).rejects.toThrow('No connection config available to reconnect')
  })
})

describe('after a page reload', () => {
  it('rebuilds the tabs from the backend and keeps the stored active session', async () => {
    let s = page()
    await s.connect(agent)
    await s.connectFtp(ftp)
    s.setActiveSession('ssh-1')
    open = [
      { session_id: 'ssh-1', host: 'h3', port: 22, username: 'a', protocol: 'sftp' },
      { session_id: 'ftp-2', host: 'f', port: 21, username: 'fu', protocol: 'ftps' },
    ]
    s = page()
    expect(s.sessions).toEqual([])
    await s.restoreSessions()
    expect(s.sessions).toEqual([
      {
        sessionId: 'ssh-1',
        host: 'h3',
        port: 22,
        username: 'a',
        protocol: 'sftp',
        status: 'connected',
        allowInvalidCerts: false,
      },
      {
        sessionId: 'ftp-2',
        host: 'f',
        port: 21,
        username: 'fu',
        protocol: 'ftps',
        status: 'connected',
        allowInvalidCerts: false,
      },
    ])
    expect(s.activeSessionId).toBe('ssh-1')
  })

  it('activates and stores the first session when the stored one is gone', async () => {
    localStorage.setItem(ACTIVE_SESSION_KEY, 'closed-meanwhile')
    open = [
      { session_id: 'a', host: 'h', port: 22, username: 'u', protocol: 'sftp' },
      { session_id: 'b', host: 'h', port: 22, username: 'u', protocol: 'sftp' },
    ]
    const s = page()
    await s.restoreSessions()
    expect([s.activeSessionId, localStorage.getItem(ACTIVE_SESSION_KEY)]).toEqual(['a', 'a'])
  })

  it('clears everything when the backend holds no session, and keeps the list when it cannot answer', async () => {
    let s = page()
    await s.connect(agent)
    s = page()
    await s.restoreSessions()
    expect([s.sessions, s.activeSessionId, localStorage.getItem(ACTIVE_SESSION_KEY)]).toEqual([[], null, null])
    await s.connect(agent)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    fakeBridge.handle(sshListSessions, () => Promise.reject('gone'))
    await s.restoreSessions()
    expect(ids(s)).toEqual(['ssh-2'])
    expect(error).toHaveBeenCalledWith('Failed to restore active sessions from backend:', 'gone')
    error.mockRestore()
  })

  it('keeps a session connected while the backend answers, and keeps it active', async () => {
    open = [{ session_id: 'old', host: 'h', port: 22, username: 'u', protocol: 'sftp' }]
    let answer: (v: unknown) => void = () => {}
    fakeBridge.handle(sshListSessions, () => new Promise((r) => (answer = r)))
    const s = page()
    const restoring = s.restoreSessions()
    const id = await s.connect(agent)
    answer(open)
    await restoring
    expect(ids(s)).toEqual(['old', id])
    expect(s.activeSessionId).toBe(id)
  })

  it.each([
    [password, 'Failed to reconnect: the password is not kept after a page reload, connect again with it'],
    [keyFile, 'Failed to reconnect: the key passphrase is not kept after a page reload, connect again with it'],
    [ftp, 'Failed to reconnect: the password is not kept after a page reload, connect again with it'],
  ])(
    'a reconnect that needs a left-out secret fails clearly without calling the backend (%o)',
    async (config, message) => {
      let s = page()
      const id = await ('auth' in config ? s.connect(config) : s.connectFtp(config))
      open = [{ session_id: id, host: config.host, port: config.port, username: config.username, protocol: 'sftp' }]
      s = page()
      await s.restoreSessions()
      const calls = fakeBridge.calls.length
      await expect(s.reconnect(s.sessions[0].sessionId)).rejects.toThrow(message)
      expect(fakeBridge.calls.length).toBe(calls)
      expect(s.sessions).toHaveLength(1)
    },
  )

  it('reconnects with a stored configuration that needs no secret', async () => {
    let s = page()
    await s.connect({ ...keyFile, auth: { type: 'KeyFile', value: { path: '/k/plain' } } })
    open = [{ session_id: 'ssh-1', host: 'h2', port: 2222, username: 'k', protocol: 'sftp' }]
    s = page()
    await s.restoreSessions()
    expect(await s.reconnect('ssh-1')).toBe('ssh-2')
    expect(argsOf(sshConnect.commandName).at(-1)).toMatchObject({
      config: { auth: { type: 'KeyFile', value: { path: '/k/plain' } } },
    })
  })
})

describe('select and disconnect', () => {
  it('activates the first remaining session when the active one closes, and clears at the end', async () => {
    const s = page()
    for (const c of [agent, agent, agent]) await s.connect(c)
    s.setActiveSession('ssh-3')
    expect(localStorage.getItem(ACTIVE_SESSION_KEY)).toBe('ssh-3')
    await s.disconnect('ssh-3')
    expect([ids(s), s.activeSessionId, localStorage.getItem(ACTIVE_SESSION_KEY)]).toEqual([
      ['ssh-1', 'ssh-2'],
      'ssh-1',
      'ssh-1',
    ])
    await s.disconnect('ssh-2')
    expect(s.activeSessionId).toBe('ssh-1')
    expect(Object.keys(stored())).toEqual(['ssh-1'])
    await s.disconnect('ssh-1')
    expect([s.sessions, s.activeSessionId, localStorage.getItem(ACTIVE_SESSION_KEY), stored()]).toEqual([
      [],
      null,
      null,
      {},
    ])
  })

  it('removes the tab even when the backend call fails', async () => {
    const s = page()
    await s.connect(agent)
    const error = vi.spyOn(console, 'error').mockImplementation(() => {})
    fakeBridge.handle(sshDisconnect, () => Promise.reject('Failed to close FTP session: x'))
    await s.disconnect('ssh-1')
    expect([s.sessions, s.activeSessionId]).toEqual([[], null])
    expect(error).toHaveBeenCalledWith('Error during disconnect:', 'Failed to close FTP session: x')
    error.mockRestore()
  })
})
