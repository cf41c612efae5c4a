// Which entries the file panes' right-click menu offers, by pane, source, selection and entry
// kind. The menu only names events; the browser window carries them out.
import type { FileEntry } from '@/composables/useBrowserListing'
import { isArchiveName } from '@/utils/format'

export type MenuPane = 'local' | 'remote'

export type MenuEvent =
  | 'batchUpload'
  | 'batchDownload'
  | 'quickLook'
  | 'followSymlink'
  | 'edit'
  | 'openInExternalEditor'
  | 'pairFolder'
  | 'searchRemote'
  | 'openInDefaultApp'
  | 'permissions'
  | 'openInTerminal'
  | 'extractHere'
  | 'extractToFolder'
  | 'compress'
  | 'newFile'
  | 'newFolder'
  | 'newSymlink'
  | 'rename'
  | 'copyPath'
  | 'toggleBookmark'
  | 'toggleComparison'
  | 'selectAll'
  | 'batchDeleteLocal'
  | 'batchDeleteRemote'
  | 'refresh'
  | 'copy'
  | 'cut'
  | 'paste'
  | 'duplicate'
  | 'calculateDirSize'
  | 'calculateChecksum'

export interface MenuItem {
  kind: 'item'
  label: string
  event: MenuEvent
  args: unknown[]
  hint?: string
  badge?: string
  title?: string
  disabled?: boolean
}
export type MenuEntry = MenuItem | { kind: 'separator' }

export interface MenuInputs {
  pane: MenuPane
  sessionId: string | null
  leftSessionId: string | null
  selectedLocalFiles: readonly FileEntry[]
  selectedRemoteFiles: readonly FileEntry[]
  localBookmarks: readonly string[]
  remoteBookmarks: readonly string[]
  currentLocalPath: string
  currentRemotePath: string
  isComparing: boolean
  isLeftPaneRemote: boolean
  clipboardCount: number
}

export interface MenuModel {
  heading: string
  kind: string
  icon: 'server' | 'laptop'
  entries: MenuEntry[]
}

const SEP: MenuEntry = { kind: 'separator' }
const item = (label: string, event: MenuEvent, args: unknown[] = [], extra: Partial<MenuItem> = {}): MenuItem => ({
  kind: 'item',
  label,
  event,
  args,
  ...extra,
})

export function folderLabel(path: string): string {
  if (path === '') return 'Root'
  if (path === '/' || path === 'C:/' || path === 'C:\\') return path
  const parts = path.replace(/\\/g, '/').replace(/\/+$/, '').split('/')
  return parts[parts.length - 1] || path
}

const clipboardLabel = (n: number) => `(${n} ${n === 1 ? 'item' : 'items'})`
const countSuffix = (n: number, word = ' items') => (n > 1 ? ` (${n}${word})` : '')

/** Drops separators at the ends and doubled ones, so hidden groups leave no empty lines. */
function tidy(entries: MenuEntry[]): MenuEntry[] {
  const out: MenuEntry[] = []
  for (const e of entries) {
    if (e.kind === 'separator' && (out.length === 0 || out[out.length - 1].kind === 'separator')) continue
    out.push(e)
  }
  while (out.length && out[out.length - 1].kind === 'separator') out.pop()
  return out
}

export function buildMenu(p: MenuInputs): MenuModel {
  const serverMode = p.pane === 'remote' || p.isLeftPaneRemote
  const selection = p.pane === 'local' ? p.selectedLocalFiles : p.selectedRemoteFiles
  const menuSession = p.pane === 'local' ? (p.isLeftPaneRemote ? p.leftSessionId || p.sessionId : null) : p.sessionId
  const folder = p.pane === 'local' ? p.currentLocalPath : p.currentRemotePath
  const bookmarks = p.pane === 'local' ? p.localBookmarks : p.remoteBookmarks
  const one = selection.length === 1 ? selection[0] : null
  const n = selection.length
  const hasClip = p.clipboardCount > 0
  const clip = clipboardLabel(p.clipboardCount)

  const heading = n === 0 ? folderLabel(folder) : n === 1 ? one!.name || '1 item' : `${n} items selected`
  const kind =
    n === 0
      ? serverMode
        ? 'Remote Folder'
        : 'Local Folder'
      : n > 1
        ? 'Selection'
        : one!.is_symlink
          ? 'Symlink'
          : one!.is_dir
            ? 'Directory'
            : 'File'
  const model: MenuModel = { heading, kind, icon: serverMode ? 'server' : 'laptop', entries: [] }

  const isFolder = !!one?.is_dir
  const isFile = !!one && !one.is_dir
  const isArchive = !!one && !one.is_dir && isArchiveName(one.name)
  const bookmarked = (path: string) => bookmarks.includes(path)
  const closing = [
    SEP,
    item('Select All', 'selectAll', [p.pane], { hint: 'Ctrl+A' }),
    item('Refresh', 'refresh', [p.pane], { hint: 'F5' }),
  ]
  const deleteEvent: MenuEvent = p.pane === 'local' ? 'batchDeleteLocal' : 'batchDeleteRemote'
  const compareItem = () =>
    item(
      p.isComparing ? 'Exit Directory Comparison' : 'Compare Directories',
      'toggleComparison',
      [],
      p.isLeftPaneRemote ? { disabled: true, title: 'Directory comparison compares Local vs Remote' } : {},
    )

  const e: MenuEntry[] = []
  // What every selection offers on either side: duplicate, clipboard, size, checksum, link, rename, path, delete.
  const itemActions = () => {
    if (one) e.push(item('Duplicate', 'duplicate', [p.pane, one], { hint: 'Ctrl+D' }))
    e.push(
      item('Copy', 'copy', [p.pane, selection], { hint: 'Ctrl+C' }),
      item('Cut', 'cut', [p.pane, selection], { hint: 'Ctrl+X' }),
    )
    if (hasClip && isFolder) e.push(item(`Paste into Folder ${clip}`, 'paste', [p.pane, one!.path], { hint: 'Ctrl+V' }))
    if (isFolder) e.push(item('Calculate Directory Size', 'calculateDirSize', [p.pane, one!.path]))
    if (isFile) e.push(item('Checksum (MD5 / SHA-256)...', 'calculateChecksum', [p.pane, one]))
    if (one) {
      e.push(item('Create Symbolic Link...', 'newSymlink', [p.pane, one]))
      e.push(item('Rename', 'rename', [p.pane, one], { hint: 'F2' }))
      e.push(item('Copy Path', 'copyPath', [one.path]))
    }
    e.push(item('Delete' + (n > 1 ? ` (${n})` : ''), deleteEvent, [selection], { hint: 'F8' }))
  }
  if (serverMode) {
    if (!menuSession) return model
    if (n > 0) {
      const transferLabel =
        p.pane === 'local' ? 'Transfer to Remote Server' : p.isLeftPaneRemote ? 'Transfer to Left Server' : 'Download'
      e.push(item(transferLabel + countSuffix(n), p.pane === 'local' ? 'batchUpload' : 'batchDownload', [selection]))
      if (one?.is_symlink) e.push(item('Follow Symlink', 'followSymlink', [p.pane, one], { hint: 'Enter' }))
      if (isFile) {
        e.push(item('Quick Look', 'quickLook', [p.pane, one], { hint: 'Space' }))
        e.push(item('View / Edit (Built-in)', 'edit', [p.pane, one]))
        e.push(
          item('External Editor', 'openInExternalEditor', [one], {
            badge: 'Live Sync',
            title: 'Open in external editor (VS Code / system default) with live auto-upload on save',
          }),
        )
      }
      if (one) e.push(item('Permissions (chmod)...', 'permissions', [one]))
      if (isArchive)
        e.push(
          SEP,
          item('Extract Archive Here', 'extractHere', [p.pane, one]),
          item('Extract to Folder...', 'extractToFolder', [p.pane, one]),
        )
      e.push(item('Compress to Archive...', 'compress', [p.pane]))
      e.push(SEP)
      if (isFolder) {
        e.push(item('Open in Terminal', 'openInTerminal', [one!.path]))
        e.push(item('Search & SSH Grep', 'searchRemote', [one!.path], { hint: 'Ctrl+Shift+F' }))
        e.push(
          item(bookmarked(one!.path) ? 'Remove Bookmark' : 'Bookmark Folder', 'toggleBookmark', [p.pane, one!.path]),
        )
      }
      e.push(SEP)
      itemActions()
    } else {
      e.push(
        item('New File', 'newFile', [p.pane]),
        item('New Directory', 'newFolder', [p.pane]),
        item('Create Symbolic Link...', 'newSymlink', [p.pane]),
      )
      if (hasClip) e.push(item(`Paste ${clip}`, 'paste', [p.pane], { hint: 'Ctrl+V' }))
      e.push(SEP)
      e.push(item('Open in Terminal', 'openInTerminal', [folder]))
      e.push(item('Search & SSH Grep', 'searchRemote', [folder], { hint: 'Ctrl+Shift+F' }))
      e.push(compareItem())
      e.push(
        item(bookmarked(folder) ? 'Remove from Bookmarks' : 'Bookmark Current Folder', 'toggleBookmark', [
          p.pane,
          folder,
        ]),
      )
    }
  } else if (n > 0) {
    if (p.sessionId) e.push(item('Upload' + countSuffix(n), 'batchUpload', [selection]))
    if (one?.is_symlink) e.push(item('Follow Symlink', 'followSymlink', [p.pane, one], { hint: 'Enter' }))
    if (isFile) {
      e.push(item('Quick Look', 'quickLook', ['local', one], { hint: 'Space' }))
      e.push(item('View / Edit', 'edit', ['local', one]))
      e.push(item('Open in Default App', 'openInDefaultApp', [one!.path]))
    }
    if (isArchive)
      e.push(
        SEP,
        item('Extract Archive Here', 'extractHere', [p.pane, one]),
        item('Extract to Folder...', 'extractToFolder', [p.pane, one]),
      )
    e.push(item('Compress to Archive...', 'compress', [p.pane]))
    e.push(SEP)
    if (isFolder && p.sessionId) e.push(item('Pair Folder (Live Auto-Sync)', 'pairFolder', [one!.path]))
    if (isFolder)
      e.push(item(bookmarked(one!.path) ? 'Remove Bookmark' : 'Bookmark Folder', 'toggleBookmark', [p.pane, one!.path]))
    e.push(SEP)
    itemActions()
  } else {
    e.push(
      item('New File', 'newFile', [p.pane]),
      item('New Directory', 'newFolder', [p.pane]),
      item('Create Symbolic Link...', 'newSymlink', [p.pane]),
    )
    if (hasClip) e.push(item(`Paste ${clip}`, 'paste', [p.pane], { hint: 'Ctrl+V' }))
    e.push(SEP)
    e.push(item('Reveal in File Explorer', 'openInDefaultApp', [folder]))
    if (p.sessionId) {
      e.push(item('Pair with Remote (Live Auto-Sync)', 'pairFolder', [folder]))
      e.push(compareItem())
    }
    e.push(
      item(bookmarked(folder) ? 'Remove from Bookmarks' : 'Bookmark Current Folder', 'toggleBookmark', [
        p.pane,
        folder,
      ]),
    )
  }
  e.push(...closing)
  model.entries = tidy(e)
  return model
}

/** The menu's place: at the pointer, inside the window's margins. */
export function menuPosition(x: number, y: number, width: number, height: number): { x: number; y: number } {
  return {
    x: Math.max(10, Math.min(x, width - 275)),
    y: Math.max(45, Math.min(y, height - 420)),
  }
}
