import { sftpCheckConflict, sftpMoveRemotePaths } from '@/bridge/commands'
import { beforeEach, describe, expect, it, vi } from 'vitest'

const invokeMock = vi.fn(async (..._args: unknown[]): Promise<unknown> => null)
vi.mock('@/bridge', () => ({ invoke: (...args: unknown[]) => invokeMock(...args) }))

import type { FileEntry } from './useBrowserListing'
import {
  DRAG_TYPE,
  planDrop,
  readDragData,
  useFileDragDrop,
  type DragPayload,
  type DropTarget,
} from './useFileDragDrop'

const f = (path: string, is_dir = false): FileEntry => ({ name: path.split('/').pop()!, path, is_dir })
const local = (files = [f('/home/u/a.txt')]): DragPayload => ({ source: 'local', fromPane: 'left', files, nonce: 'n' })
const remote = (sessionId: string, files = [f('/srv/a.txt')]): DragPayload => ({
  source: 'remote',
  sessionId,
  fromPane: 'right',
  files,
  nonce: 'n',
})
const onRemote = (sessionId: string, folder: string, extra: Partial<DropTarget> = {}): DropTarget => ({
  side: 'remote',
  sessionId,
  folder,
  toLeft: false,
  onFolderRow: false,
  ...extra,
})
const onLocal = (folder: string, onFolderRow = false): DropTarget => ({
  side: 'local',
  folder,
  toLeft: false,
  onFolderRow,
})

describe('drop routing: payload × target', () => {
  it.each<[string, DragPayload | null, DropTarget, boolean, string]>([
    ['local rows on the right pane upload', local(), onRemote('s1', '/srv'), false, 'upload'],
    [
      'local rows on the ".." row upload into the parent',
      local(),
      onRemote('s1', '/', { onFolderRow: true }),
      false,
      'upload',
    ],
    ['remote rows on the left local pane download', remote('s1'), onLocal('/home/u'), false, 'download'],
    ['remote rows on a local folder row download', remote('s1'), onLocal('/home/u/x', true), false, 'download'],
    ['local rows on a local folder row copy', local(), onLocal('/home/u/x', true), false, 'copyLocal'],
    ['local rows on their own pane do nothing', local(), onLocal('/home/u'), false, 'none'],
    [
      'rows of one server on its folder move',
      remote('s1'),
      onRemote('s1', '/srv/x', { onFolderRow: true }),
      false,
      'moveRemote',
    ],
    ['with Ctrl or Alt they copy', remote('s1'), onRemote('s1', '/srv/x', { onFolderRow: true }), true, 'copyRemote'],
    ['rows of another server go between servers', remote('s2'), onRemote('s1', '/srv'), false, 'remoteToRemote'],
    ['no payload does nothing', null, onRemote('s1', '/srv'), false, 'none'],
    ['an empty payload does nothing', local([]), onRemote('s1', '/srv'), false, 'none'],
    [
      'no target session does nothing',
      local(),
      { side: 'remote', folder: '/srv', toLeft: false, onFolderRow: false },
      false,
      'none',
    ],
  ])('%s', (_name, payload, target, copy, kind) => {
    const action = planDrop(payload, target, copy, 's1')
    expect(action.kind).toBe(kind)
    if ('folder' in action) expect(action.folder).toBe(target.folder)
  })

  it('drops empty paths before a same-server move', () => {
    const action = planDrop(remote('s1', [f(''), f('/srv/b')]), onRemote('s1', '/srv/x'), false, 's1')
    expect(action).toMatchObject({ kind: 'moveRemote', paths: ['/srv/b'] })
    expect(planDrop(remote('s1', [f('')]), onRemote('s1', '/srv/x'), false, 's1').kind).toBe('none')
  })
})

describe('transfer data', () => {
  const issued = new Set(['good'])
  const text = (record: object) => JSON.stringify(record)
  const ours = {
    type: DRAG_TYPE,
    source: 'remote',
    sessionId: 's1',
    fromPane: 'right',
    files: [f('/srv/a')],
    nonce: 'good',
  }
  it.each<[string, string | null, boolean]>([
    ['our record with our nonce', text(ours), true],
    ['our record with an unknown nonce', text({ ...ours, nonce: 'forged' }), false],
    ['our record without a nonce', text({ ...ours, nonce: undefined }), false],
    ['another type', text({ ...ours, type: 'other' }), false],
    ['no entries', text({ ...ours, files: [] }), false],
    ['a bad source', text({ ...ours, source: 'evil' }), false],
    ['plain text from outside', '/etc/passwd', false],
    ['nothing', null, false],
  ])('%s', (_name, data, accepted) => expect(readDragData(data, issued) !== null).toBe(accepted))
})

// A DragEvent-like object whose transfer data answers what a drop would read.
function dropEvent(data: Record<string, string>, mods: { ctrlKey?: boolean } = {}) {
  const store = { ...data }
  return {
    preventDefault: vi.fn(),
    stopPropagation: vi.fn(),
    ctrlKey: !!mods.ctrlKey,
    altKey: false,
    dataTransfer: {
      effectAllowed: '',
      dropEffect: '',
      setDragImage: vi.fn(),
      setData: (type: string, value: string) => (store[type] = value),
      getData: (type: string) => store[type] ?? '',
    },
  } as unknown as DragEvent
}

describe('drag and drop through the handlers', () => {
  let deps: Parameters<typeof useFileDragDrop>[0]
  const calls: string[] = []
  beforeEach(() => {
    calls.length = 0
    invokeMock.mockClear()
    deps = {
      currentSessionId: () => 's1',
      leftSessionId: () => null,
      localPath: () => '/home/u',
      leftRemotePath: () => '/',
      remotePath: () => '/srv',
      sessionRemotePath: () => '/srv',
      dragSelection: (_pane, entry) => [entry],
      batchUpload: (files, folder) => void calls.push(`batchUpload ${files.length} ${folder}`),
      batchDownload: (files, folder) => void calls.push(`batchDownload ${files.length} ${folder}`),
      startBatchUpload: async (s, files, folder) => void calls.push(`startBatchUpload ${s} ${folder}`),
      startBatchRemoteToRemoteTransfer: async (a, b, _files, folder) => void calls.push(`r2r ${a}>${b} ${folder}`),
      copyRemotePaths: async (s, paths, folder) => void calls.push(`copyRemote ${s} ${paths} ${folder}`),
      invalidateRemoteCache: () => {},
      invalidateLocalCache: () => {},
      fetchRemoteDir: async () => {},
      fetchLocalDir: async () => {},
      refreshLeftRemote: async () => {},
    }
  })

  it('a drag from the right pane dropped on a folder row moves, with Ctrl copies', async () => {
    const dd = useFileDragDrop(deps)
    for (const ctrlKey of [false, true]) {
      const start = dropEvent({})
      dd.handleRemoteDragStart(start, f('/srv/a.txt'))
      const data = { 'application/json': start.dataTransfer!.getData('application/json') }
      dd.handleRemoteDragEnd()
      await dd.handleFolderDrop(dropEvent(data, { ctrlKey }), 'remote', f('/srv/sub', true))
    }
    expect(invokeMock).toHaveBeenCalledWith(sftpMoveRemotePaths.commandName, {
      sessionId: 's1',
      paths: ['/srv/a.txt'],
      targetDir: '/srv/sub',
    })
    expect(calls).toEqual(['copyRemote s1 /srv/a.txt /srv/sub'])
  })

  it('a move or copy on one side that the backend refuses is told to the user', async () => {
    const errors: string[] = []
    deps.showError = (m) => void errors.push(m)
    deps.copyRemotePaths = async () => {
      throw 'Failed to copy: Permission denied'
    }
    invokeMock.mockImplementation(async (cmd: unknown) => {
      throw cmd === sftpMoveRemotePaths.commandName
        ? 'Failed to rename remote item: Failure'
        : new Error('Failed to copy file: disk full')
    })
    vi.spyOn(console, 'error').mockImplementation(() => {})
    const dd = useFileDragDrop(deps)
    const drop = async (start: (e: DragEvent) => void, pane: 'local' | 'remote', folder: string, ctrlKey = false) => {
      const e = dropEvent({})
      start(e)
      await dd.handleFolderDrop(
        dropEvent({ 'application/json': e.dataTransfer!.getData('application/json') }, { ctrlKey }),
        pane,
        f(folder, true),
      )
    }
    await drop((e) => dd.handleRemoteDragStart(e, f('/srv/a.txt')), 'remote', '/srv/sub')
    await drop((e) => dd.handleRemoteDragStart(e, f('/srv/a.txt')), 'remote', '/srv/sub', true)
    await drop((e) => dd.handleLocalDragStart(e, f('/home/u/a.txt')), 'local', '/home/u/sub')
    vi.restoreAllMocks()
    invokeMock.mockImplementation(async () => null)
    expect(errors).toEqual([
      'Move failed: Failed to rename remote item: Failure',
      'Copy failed: Failed to copy: Permission denied',
      'Copy failed: Failed to copy file: disk full',
    ])
  })

  it('a local copy, or a move or copy on one server, over a file of the same name is refused; folders merge', async () => {
    const errors: string[] = []
    deps.showError = (m) => void errors.push(m)
    const copied: string[][] = []
    deps.copyRemotePaths = async (_id, paths) => void copied.push(paths)
    const taken = new Set(['/home/u/sub/a.txt', '/srv/sub/a.txt', '/srv/sub/docs'])
    invokeMock.mockImplementation(async (...args: unknown[]) => {
      const [cmd, a] = args as [string, { path?: string }]
      return cmd === sftpCheckConflict.commandName ? { exists: taken.has(String(a.path)), size: 1, modified: 0 } : null
    })
    const dd = useFileDragDrop(deps)
    const drop = async (start: (e: DragEvent) => void, pane: 'local' | 'remote', into: string, ctrlKey = false) => {
      const e = dropEvent({})
      start(e)
      await dd.handleFolderDrop(
        dropEvent({ 'application/json': e.dataTransfer!.getData('application/json') }, { ctrlKey }),
        pane,
        f(into, true),
      )
    }
    await drop((e) => dd.handleLocalDragStart(e, f('/home/u/a.txt')), 'local', '/home/u/sub')
    await drop((e) => dd.handleRemoteDragStart(e, f('/srv/a.txt')), 'remote', '/srv/sub')
    await drop((e) => dd.handleRemoteDragStart(e, f('/srv/a.txt')), 'remote', '/srv/sub', true)
    await drop((e) => dd.handleRemoteDragStart(e, f('/srv/docs', true)), 'remote', '/srv/sub')
    const steps = invokeMock.mock.calls.map((c) => c[0]).filter((cmd) => cmd !== sftpCheckConflict.commandName)
    invokeMock.mockImplementation(async () => null)
    expect([errors, steps, copied]).toEqual([
      [
        'Copy failed: A file named "a.txt" already exists in /home/u/sub.',
        'Move failed: A file named "a.txt" already exists in /srv/sub.',
        'Copy failed: A file named "a.txt" already exists in /srv/sub.',
      ],
      [sftpMoveRemotePaths.commandName],
      [],
    ])
  })

  it('a drop long after the drag ended still works from its data', async () => {
    vi.useFakeTimers()
    const dd = useFileDragDrop(deps)
    const start = dropEvent({})
    dd.handleLocalDragStart(start, f('/home/u/a.txt'))
    dd.handleLocalDragEnd()
    vi.advanceTimersByTime(1000)
    expect(dd.activeDragging.value).toBeNull()
    vi.useRealTimers()
    await dd.handleParentFolderDrop(
      dropEvent({ 'text/plain': start.dataTransfer!.getData('text/plain') }),
      'remote',
      's1',
      '/',
    )
    expect(calls).toEqual(['batchUpload 1 /'])
  })

  it('text dragged in from outside, even shaped like ours, does nothing', async () => {
    const dd = useFileDragDrop(deps)
    // Our own drag is under way, but the drop carries someone else's data.
    dd.handleLocalDragStart(dropEvent({}), f('/home/u/a.txt'))
    const forged = JSON.stringify({
      type: DRAG_TYPE,
      source: 'remote',
      sessionId: 's1',
      fromPane: 'right',
      files: [f('/etc')],
      nonce: 'guess',
    })
    await dd.handleRemoteDrop(dropEvent({ 'text/plain': forged }))
    await dd.handleLocalDrop(dropEvent({ 'text/plain': '/etc/passwd' }))
    await dd.handleFolderDrop(dropEvent({ 'text/plain': forged }), 'remote', f('/srv/x', true))
    expect(calls).toEqual([])
    expect(invokeMock).not.toHaveBeenCalled()
  })

  it('rows of a left-pane session dropped on the right pane go between the servers', async () => {
    deps.leftSessionId = () => 's2'
    const dd = useFileDragDrop(deps)
    const start = dropEvent({})
    dd.handleRemoteDragStart(start, f('/left/a'), 's2', 'left')
    await dd.handleRemoteDrop(dropEvent({ 'application/json': start.dataTransfer!.getData('application/json') }))
    expect(calls).toEqual(['r2r s2>s1 /srv'])
  })
})
