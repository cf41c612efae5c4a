// Dragging rows between and within the panes: where a drop lands and where the rows come from
// decide between an upload, a download, a copy between servers, a move or copy on one server,
// or a local copy. A drop is honoured only when its data carries a nonce this page made for one
// of its own drags, so text dragged in from another program never starts a transfer.
import { ref, shallowRef } from 'vue'
import { sftpCopyLocalPaths, sftpMoveRemotePaths } from '@/bridge/commands'
import { errorText } from '@/utils/paths'
import { replacedFileNote } from './replacedFile'
import type { FileEntry } from './useBrowserListing'

export const DRAG_TYPE = 'quillora-drag'
export const PAYLOAD_LINGER_MS = 350
const NONCES_KEPT = 64

export type DragSource = 'local' | 'remote'
export type DropPaneName = 'local' | 'remote'

export interface DragPayload {
  source: DragSource
  sessionId?: string
  fromPane: 'left' | 'right'
  files: FileEntry[]
  nonce: string
}

export interface DropFolder {
  pane: DropPaneName
  path: string
}

/** Where a drop lands, already resolved to its side, session and folder. */
export interface DropTarget {
  /** "local": the left pane on the local file system; "remote": a session's folder. */
  side: 'local' | 'remote'
  sessionId?: string
  folder: string
  /** The left pane showing a session (its listing is refreshed by its own rule). */
  toLeft: boolean
  /** A folder row (or the parent row) rather than the pane's own folder. */
  onFolderRow: boolean
}

export type DropAction =
  | { kind: 'none' }
  | { kind: 'upload'; sessionId: string; files: FileEntry[]; folder: string; toLeft: boolean }
  | { kind: 'download'; sessionId: string; files: FileEntry[]; folder: string }
  | { kind: 'remoteToRemote'; from: string; to: string; files: FileEntry[]; folder: string; toLeft: boolean }
  | {
      kind: 'moveRemote' | 'copyRemote'
      sessionId: string
      paths: string[]
      files: FileEntry[]
      folder: string
      toLeft: boolean
    }
  | { kind: 'copyLocal'; paths: string[]; files: FileEntry[]; folder: string }

/** What a drop does: payload × target → action. */
export function planDrop(
  payload: DragPayload | null,
  target: DropTarget,
  copyKey: boolean,
  currentSessionId: string | null,
): DropAction {
  if (!payload || !payload.files.length) return { kind: 'none' }
  const files = payload.files
  if (target.side === 'local') {
    if (payload.source === 'local') {
      return target.onFolderRow
        ? { kind: 'copyLocal', paths: files.map((f) => f.path), files, folder: target.folder }
        : { kind: 'none' }
    }
    const session = payload.sessionId || currentSessionId
    return session ? { kind: 'download', sessionId: session, files, folder: target.folder } : { kind: 'none' }
  }
  const to = target.sessionId
  if (!to) return { kind: 'none' }
  if (payload.source === 'local')
    return { kind: 'upload', sessionId: to, files, folder: target.folder, toLeft: target.toLeft }
  const from = payload.sessionId || currentSessionId
  if (!from) return { kind: 'none' }
  if (from !== to) return { kind: 'remoteToRemote', from, to, files, folder: target.folder, toLeft: target.toLeft }
  const moved = files.filter((f) => !!f.path)
  if (!moved.length) return { kind: 'none' }
  return {
    kind: copyKey ? 'copyRemote' : 'moveRemote',
    sessionId: to,
    paths: moved.map((f) => f.path),
    files: moved,
    folder: target.folder,
    toLeft: target.toLeft,
  }
}

/** The drag's record in its transfer data, when it is one of ours: our type, a known nonce, entries. */
export function readDragData(text: string | null | undefined, issued: ReadonlySet<string>): DragPayload | null {
  if (!text) return null
  try {
    const record = JSON.parse(text) as Partial<DragPayload> & { type?: string }
    if (record?.type !== DRAG_TYPE || typeof record.nonce !== 'string' || !issued.has(record.nonce)) return null
    if (!Array.isArray(record.files) || !record.files.length) return null
    if (record.source !== 'local' && record.source !== 'remote') return null
    return {
      source: record.source,
      sessionId: record.sessionId,
      fromPane: record.fromPane === 'left' ? 'left' : 'right',
      files: record.files,
      nonce: record.nonce,
    }
  } catch {
    return null
  }
}

function newNonce(): string {
  const bytes = new Uint8Array(16)
  crypto.getRandomValues(bytes)
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('')
}

export interface FileDragDropDeps {
  currentSessionId: () => string | null
  /** The left pane's session, or null while it shows the local file system. */
  leftSessionId: () => string | null
  localPath: () => string
  leftRemotePath: () => string
  remotePath: () => string
  sessionRemotePath: (sessionId: string) => string | undefined
  /** The selection rule of a drag start: the dragged entries of that pane. */
  dragSelection: (pane: 'left' | 'right', entry: FileEntry) => FileEntry[]
  batchUpload: (files: FileEntry[], folder?: string) => Promise<unknown> | void
  batchDownload: (files: FileEntry[], folder?: string) => Promise<unknown> | void
  startBatchUpload: (sessionId: string, files: FileEntry[], folder?: string) => Promise<unknown>
  startBatchRemoteToRemoteTransfer: (from: string, to: string, files: FileEntry[], folder?: string) => Promise<unknown>
  copyRemotePaths: (sessionId: string, paths: string[], folder: string) => Promise<void>
  invalidateRemoteCache: (sessionId: string, path?: string) => void
  invalidateLocalCache: (path?: string) => void
  fetchRemoteDir: (sessionId: string, path: string, options: { force: boolean }) => Promise<unknown>
  fetchLocalDir: (path: string, options: { force: boolean }) => Promise<unknown>
  refreshLeftRemote: () => Promise<unknown> | void
  /** Tells the user of a move or copy on one side that failed. */
  showError?: (message: string) => void
}

export function useFileDragDrop(deps: FileDragDropDeps) {
  const activeDropFolder = ref<DropFolder | null>(null)
  const activeDragging = shallowRef<DragPayload | null>(null)
  let plain: DragPayload | null = null
  let clearTimer: ReturnType<typeof setTimeout> | null = null
  const issued = new Set<string>()

  function remember(nonce: string) {
    issued.add(nonce)
    // Nonces outlive the payload (a late drop still reads its data), but not forever.
    if (issued.size > NONCES_KEPT) issued.delete(issued.values().next().value as string)
  }

  function setPayload(payload: DragPayload | null) {
    if (clearTimer) clearTimeout(clearTimer)
    clearTimer = null
    activeDragging.value = payload
    plain = payload
  }

  function attachDragImage(e: DragEvent, entry: FileEntry, count: number, source: DragSource) {
    try {
      const label = document.createElement('div')
      label.textContent = `${source === 'local' ? '↑' : '↓'} ${entry.name}${count > 1 ? ` +${count - 1}` : ''}`
      Object.assign(label.style, {
        position: 'fixed',
        top: '-1000px',
        left: '-1000px',
        padding: '4px 8px',
        borderRadius: '6px',
        font: 'bold 12px monospace',
        color: '#fff',
        background: source === 'local' ? 'rgb(2, 132, 199)' : 'rgb(5, 150, 105)',
        boxShadow: '0 4px 12px rgba(0,0,0,0.35)',
        whiteSpace: 'nowrap',
      })
      document.body.appendChild(label)
      e.dataTransfer?.setDragImage(label, 20, 15)
      setTimeout(() => label.remove(), 100)
    } catch {
      // the engine's own drag image serves as well
    }
  }

  function startDrag(
    e: DragEvent,
    entry: FileEntry,
    source: DragSource,
    fromPane: 'left' | 'right',
    sessionId?: string,
  ) {
    const files = deps.dragSelection(fromPane, entry)
    const payload: DragPayload = { source, fromPane, files, nonce: newNonce(), ...(sessionId ? { sessionId } : {}) }
    remember(payload.nonce)
    setPayload(payload)
    const text = JSON.stringify({ ...payload, type: DRAG_TYPE })
    if (e.dataTransfer) {
      e.dataTransfer.effectAllowed = 'copy'
      e.dataTransfer.setData('application/json', text)
      e.dataTransfer.setData('text/plain', text)
    }
    attachDragImage(e, entry, files.length, source)
  }

  function endDrag() {
    if (clearTimer) clearTimeout(clearTimer)
    clearTimer = setTimeout(() => {
      clearTimer = null
      activeDragging.value = null
      plain = null
    }, PAYLOAD_LINGER_MS)
  }

  /** The payload a drop acts on: only with our nonce in its data; the held copy when it is that drag's. */
  function takePayload(e: DragEvent): DragPayload | null {
    const dt = e.dataTransfer
    let record: DragPayload | null = null
    for (const type of ['application/json', 'text/plain']) {
      try {
        record = readDragData(dt?.getData(type), issued)
      } catch {
        record = null
      }
      if (record) break
    }
    const held = plain
    setPayload(null)
    if (!record) return null
    // One drop per drag: the same event seen again on its way up acts no more.
    issued.delete(record.nonce)
    return held && held.nonce === record.nonce ? held : record
  }

  function takeDropFolder(pane: DropPaneName): string | null {
    const folder = activeDropFolder.value
    activeDropFolder.value = null
    return folder && folder.pane === pane ? folder.path : null
  }

  const acceptOver = (e: DragEvent) => {
    e.preventDefault()
    if (e.dataTransfer) e.dataTransfer.dropEffect = 'copy'
  }
  const stop = (e: DragEvent) => {
    e.preventDefault()
    e.stopPropagation()
  }

  async function refreshRemoteAfterDrop(sessionId: string, folder: string, toLeft: boolean, sourceSession?: string) {
    deps.invalidateRemoteCache(sessionId, folder)
    const left = deps.leftSessionId()
    if (left && (toLeft || sessionId === left || sourceSession === left)) {
      deps.invalidateRemoteCache(left, deps.leftRemotePath())
      await deps.refreshLeftRemote()
    }
    const current = deps.currentSessionId()
    if (current && (sessionId === current || sourceSession === current)) {
      deps.invalidateRemoteCache(current, deps.remotePath())
      await deps.fetchRemoteDir(current, deps.remotePath(), { force: true })
    }
  }

  async function execute(action: DropAction, viaWindow: boolean, sourceSession?: string) {
    switch (action.kind) {
      case 'none':
        return
      case 'upload':
        if (action.toLeft || !viaWindow) {
          await deps.startBatchUpload(action.sessionId, action.files, action.folder)
          await refreshRemoteAfterDrop(action.sessionId, action.folder, action.toLeft)
        } else {
          await deps.batchUpload(action.files, action.folder)
        }
        return
      case 'download':
        await deps.batchDownload(action.files, action.folder)
        return
      case 'remoteToRemote':
        await deps.startBatchRemoteToRemoteTransfer(action.from, action.to, action.files, action.folder)
        await refreshRemoteAfterDrop(action.to, action.folder, action.toLeft, action.from)
        return
      case 'moveRemote':
      case 'copyRemote':
        try {
          const refused = await replacedFileNote(action.files, action.folder, action.sessionId)
          if (refused)
            return void deps.showError?.(`${action.kind === 'copyRemote' ? 'Copy' : 'Move'} failed: ${refused}`)
          if (action.kind === 'copyRemote') await deps.copyRemotePaths(action.sessionId, action.paths, action.folder)
          else
            await sftpMoveRemotePaths({
              sessionId: action.sessionId,
              paths: action.paths,
              targetDir: action.folder,
            })
        } catch (error) {
          console.error('Failed to move/copy remote files:', error)
          deps.showError?.(`${action.kind === 'copyRemote' ? 'Copy' : 'Move'} failed: ${errorText(error)}`)
        }
        await refreshRemoteAfterDrop(action.sessionId, action.folder, action.toLeft, sourceSession)
        return
      case 'copyLocal':
        try {
          const refused = await replacedFileNote(action.files, action.folder, null)
          if (refused) return void deps.showError?.(`Copy failed: ${refused}`)
          await sftpCopyLocalPaths({ paths: action.paths, targetDir: action.folder })
          deps.invalidateLocalCache(action.folder)
          deps.invalidateLocalCache(deps.localPath())
          await deps.fetchLocalDir(deps.localPath(), { force: true })
        } catch (error) {
          console.error('Failed to copy files locally:', error)
          deps.showError?.(`Copy failed: ${errorText(error)}`)
        }
    }
  }

  const copyKey = (e: DragEvent) => e.ctrlKey || e.altKey

  // ---- the panes' handlers ----------------------------------------------------------------------

  const handleLocalDragStart = (e: DragEvent, entry: FileEntry) => startDrag(e, entry, 'local', 'left')
  function handleRemoteDragStart(e: DragEvent, entry: FileEntry, session?: string, fromPane?: 'left' | 'right') {
    const sessionId = session || deps.currentSessionId() || undefined
    const left = fromPane === 'left' || (!fromPane && !!sessionId && sessionId === deps.leftSessionId())
    startDrag(e, entry, 'remote', left ? 'left' : 'right', sessionId)
  }

  /** A drop on the right pane, or on the left pane showing a session. */
  async function handleRemoteDrop(e: DragEvent, targetSession?: string, paneHint?: DropPaneName) {
    stop(e)
    const payload = takePayload(e)
    const session = targetSession || deps.currentSessionId()
    if (!session) return void takeDropFolder('remote')
    const toLeft =
      paneHint === 'local' ||
      (!!targetSession && targetSession === deps.leftSessionId() && targetSession !== deps.currentSessionId())
    const pane: DropPaneName = toLeft ? 'local' : 'remote'
    const dropFolder = takeDropFolder(pane)
    const fallback = toLeft
      ? deps.leftRemotePath() || deps.sessionRemotePath(session) || '/'
      : deps.sessionRemotePath(session) || deps.remotePath()
    const target: DropTarget = {
      side: 'remote',
      sessionId: session,
      folder: dropFolder ?? fallback,
      toLeft,
      onFolderRow: false,
    }
    await execute(planDrop(payload, target, copyKey(e), deps.currentSessionId()), true, payload?.sessionId)
  }

  /** A drop on the left pane showing the local file system. */
  async function handleLocalDrop(e: DragEvent) {
    stop(e)
    const payload = takePayload(e)
    const folder = takeDropFolder('local') ?? deps.localPath()
    if (payload?.source === 'local') return
    await execute(
      planDrop(
        payload,
        { side: 'local', folder, toLeft: false, onFolderRow: false },
        copyKey(e),
        deps.currentSessionId(),
      ),
      true,
    )
  }

  const isRemotePane = (pane: DropPaneName) => pane === 'remote' || !!deps.leftSessionId()

  /** A drop on a folder row or the parent row. */
  async function handleFolderDrop(e: DragEvent, pane: DropPaneName, entry: FileEntry, session?: string) {
    stop(e)
    activeDropFolder.value = null
    const payload = takePayload(e)
    if (!entry.is_dir || !entry.path) return
    const remote = isRemotePane(pane)
    const sessionId = remote
      ? session || (pane === 'local' ? deps.leftSessionId() : null) || deps.currentSessionId() || undefined
      : undefined
    const target: DropTarget = {
      side: remote ? 'remote' : 'local',
      sessionId,
      folder: entry.path,
      toLeft: remote && pane === 'local',
      onFolderRow: true,
    }
    await execute(planDrop(payload, target, copyKey(e), deps.currentSessionId()), pane === 'remote', payload?.sessionId)
  }

  const parentEntry = (pane: DropPaneName, path: string): FileEntry => ({
    name: '..',
    path,
    is_dir: true,
    is_symlink: false,
    size: 0,
    modified: 0,
    ...(isRemotePane(pane) ? { permissions: 0o755 } : {}),
  })
  const parentPathOf = (_pane: DropPaneName, parentPath: string | null | undefined) => parentPath ?? ''

  function handleFolderDragOver(e: DragEvent, pane: DropPaneName, entry: FileEntry) {
    if (!entry.is_dir) return
    acceptOver(e)
    e.stopPropagation()
    activeDropFolder.value = { pane, path: entry.path }
  }
  function handleFolderDragLeave(pane: DropPaneName, entry: FileEntry) {
    const f = activeDropFolder.value
    if (f && f.pane === pane && f.path === entry.path) activeDropFolder.value = null
  }

  return {
    activeDropFolder,
    activeDragging,
    handleLocalDragStart,
    handleLocalDragEnd: endDrag,
    handleRemoteDragStart,
    handleRemoteDragEnd: endDrag,
    handleRemoteDragEnter: acceptOver,
    handleRemoteDragOver: acceptOver,
    handleRemoteDragLeave: () => {},
    handleRemoteDrop,
    handleLocalDragEnter: acceptOver,
    handleLocalDragOver: acceptOver,
    handleLocalDragLeave: () => {},
    handleLocalDrop,
    handleFolderDragOver,
    handleFolderDragLeave,
    handleParentFolderDragOver: (e: DragEvent, pane: DropPaneName, parentPath?: string | null) =>
      handleFolderDragOver(e, pane, parentEntry(pane, parentPathOf(pane, parentPath))),
    handleParentFolderDragLeave: (pane: DropPaneName, parentPath?: string | null) =>
      handleFolderDragLeave(pane, parentEntry(pane, parentPathOf(pane, parentPath))),
    handleParentFolderDrop: (e: DragEvent, pane: DropPaneName, session?: string, parentPath?: string | null) =>
      handleFolderDrop(e, pane, parentEntry(pane, parentPathOf(pane, parentPath)), session),
    handleFolderDrop,
  }
}

export type FileDragDrop = ReturnType<typeof useFileDragDrop>
