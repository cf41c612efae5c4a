// What the two panes show: the local folder and the current session's remote folder, each with a
// 60 s listing cache, request numbers that let only the latest answer reach the screen, the last
// folder of each side in local storage, git status, and background refreshes after transfers.
import { ref, shallowReactive, shallowRef } from 'vue'
import {
  sftpGetDefaultLocalPath,
  sftpGetGitStatus,
  sftpGetRemoteGitStatus,
  sftpListLocal,
  sftpListRemote,
  sftpPing,
} from '@/bridge/commands'
import { errorText, normalizeListingPath, toSlashes, trimTrailingSlashes } from '@/utils/paths'

export interface LocalFileEntry {
  name: string
  path: string
  is_dir: boolean
  is_symlink: boolean
  symlink_target: string | null
  size: number
  modified: number
}

export interface RemoteFileEntry extends LocalFileEntry {
  permissions: number
  owner: string | null
  group: string | null
}

/** The fields every file operation needs of an entry of either side. */
export interface FileEntry {
  name: string
  path: string
  is_dir: boolean
  is_symlink?: boolean
  size?: number
  modified?: number
  permissions?: number
}

export interface GitStatus {
  is_repo: boolean
  root: string | null
  branch: string | null
  files: Record<string, string>
}

export interface ListOptions {
  force?: boolean
  background?: boolean
}

interface CacheEntry<E> {
  timestamp: number
  canonical: string
  entries: E[]
}

export const CACHE_FRESH_MS = 60_000
export const BACKGROUND_REFRESH_GAP_MS = 1_500
export const LAST_LOCAL_PATH_KEY = 'quillora_last_local_path'
export const LAST_REMOTE_PATH_PREFIX = 'quillora_last_remote_path_'

const remoteKey = (sessionId: string, path: string) => `${sessionId}:${normalizeListingPath(path)}`
const isFresh = (entry: CacheEntry<unknown>) => Date.now() - entry.timestamp < CACHE_FRESH_MS

/**
 * True when `changed` lies in a subfolder of `folder` that the shown listing holds: that folder's
 * own listing is not on screen, so nothing shown changed.
 */
export function changeIsInsideListedSubfolder(
  folder: string,
  changed: string,
  entries: readonly { name: string }[],
): boolean {
  const base = trimTrailingSlashes(toSlashes(folder))
  const path = toSlashes(changed)
  const prefix = base === '' ? '/' : base + '/'
  if (!path.startsWith(prefix)) return false
  const rest = path.slice(prefix.length)
  const slash = rest.indexOf('/')
  if (slash < 0) return false
  const child = rest.slice(0, slash)
  return entries.some((e) => e.name === child)
}

export function useBrowserListing() {
  const currentSessionId = ref<string | null>(null)
  const remotePath = ref('.')
  const remoteFiles = shallowRef<RemoteFileEntry[]>([])
  const selectedRemotePath = ref<string | null>(null)
  const isLoadingRemote = ref(false)
  const remoteError = ref<string | null>(null)
  const isBackgroundRefreshingRemote = ref(false)
  const sessionRemotePaths = shallowReactive(new Map<string, string>())
  const sessionRemoteFiles = shallowReactive(new Map<string, RemoteFileEntry[]>())

  const localPath = ref('')
  const localFiles = shallowRef<LocalFileEntry[]>([])
  const selectedLocalPath = ref<string | null>(null)
  const isLoadingLocal = ref(false)
  const localError = ref<string | null>(null)
  const isBackgroundRefreshingLocal = ref(false)

  const localGitStatus = shallowRef<GitStatus | null>(null)
  const remoteGitStatus = shallowRef<GitStatus | null>(null)
  // Kept for the connection banner of the browser window.
  const isSessionDisconnected = ref(false)
  const isAutoReconnecting = ref(false)

  const localCache = new Map<string, CacheEntry<LocalFileEntry>>()
  const remoteCache = new Map<string, CacheEntry<RemoteFileEntry>>()
  // One sequence for every request; a session's latest number is kept per session, so forgetting a
  // session drops its answers in flight and a later request never reuses a number.
  let sequence = 0
  let latestLocal = 0
  const latestRemote = new Map<string, number>()
  let lastLocalBackground = 0
  let lastRemoteBackground = 0

  function showLocal(canonical: string, entries: LocalFileEntry[]) {
    localPath.value = canonical
    localFiles.value = entries
    selectedLocalPath.value = null
  }

  function showRemote(sessionId: string, canonical: string, entries: RemoteFileEntry[]) {
    sessionRemotePaths.set(sessionId, canonical)
    sessionRemoteFiles.set(sessionId, entries)
    if (currentSessionId.value !== sessionId) return
    remotePath.value = canonical
    remoteFiles.value = entries
    selectedRemotePath.value = null
  }

  async function fetchLocalDir(path?: string, options: ListOptions = {}): Promise<boolean> {
    const request = ++sequence
    latestLocal = request
    const target = path ?? localPath.value
    // An empty target is the backend's default folder: it is cached under its canonical path only,
    // never under "/" (which is what an empty text normalises to).
    const key = target === '' ? undefined : normalizeListingPath(target)
    const cached = key === undefined ? undefined : localCache.get(key)
    if (cached && !options.force) {
      showLocal(cached.canonical, cached.entries)
      if (isFresh(cached)) {
        isLoadingLocal.value = false
        isBackgroundRefreshingLocal.value = false
        return true
      }
      isBackgroundRefreshingLocal.value = true
    } else if (options.background) {
      isBackgroundRefreshingLocal.value = true
    } else {
      isLoadingLocal.value = true
      localError.value = null
    }
    try {
      const [canonical, entries] = await sftpListLocal<[string, LocalFileEntry[]]>({ dirPath: target })
      const entry = { timestamp: Date.now(), canonical, entries }
      if (key !== undefined) localCache.set(key, entry)
      localCache.set(normalizeListingPath(canonical), entry)
      if (request === latestLocal) {
        showLocal(canonical, entries)
        localStorage.setItem(LAST_LOCAL_PATH_KEY, canonical)
        void fetchLocalGitStatus(canonical)
      }
      return true
    } catch (error) {
      console.error('Failed to list local directory:', error)
      if (request === latestLocal && !cached) localError.value = errorText(error)
      return false
    } finally {
      if (request === latestLocal) {
        isLoadingLocal.value = false
        isBackgroundRefreshingLocal.value = false
      }
    }
  }

  async function fetchRemoteDir(
    sessionId: string | null | undefined,
    path?: string,
    options: ListOptions = {},
  ): Promise<void> {
    if (!sessionId) return
    const request = ++sequence
    latestRemote.set(sessionId, request)
    const isLatest = () => latestRemote.get(sessionId) === request
    const isShown = () => currentSessionId.value === sessionId
    const target = path || remotePath.value || '.'
    const key = remoteKey(sessionId, target)
    const cached = remoteCache.get(key)
    if (cached && !options.force) {
      showRemote(sessionId, cached.canonical, cached.entries)
      if (isFresh(cached)) {
        if (isShown()) {
          isLoadingRemote.value = false
          isBackgroundRefreshingRemote.value = false
        }
        return
      }
      if (isShown()) isBackgroundRefreshingRemote.value = true
    } else if (isShown()) {
      if (options.background) {
        isBackgroundRefreshingRemote.value = true
      } else {
        isLoadingRemote.value = true
        remoteError.value = null
      }
    }
    try {
      const [canonical, entries] = await sftpListRemote<[string, RemoteFileEntry[]]>({
        sessionId,
        path: target,
      })
      const entry = { timestamp: Date.now(), canonical, entries }
      remoteCache.set(key, entry)
      remoteCache.set(remoteKey(sessionId, canonical), entry)
      if (!isLatest()) return
      showRemote(sessionId, canonical, entries)
      localStorage.setItem(LAST_REMOTE_PATH_PREFIX + sessionId, canonical)
      if (isShown()) void fetchRemoteGitStatus(sessionId, canonical)
    } catch (error) {
      console.error('Failed to list remote directory:', error)
      if (isShown() && isLatest() && !cached) remoteError.value = errorText(error)
    } finally {
      if (isShown() && isLatest()) {
        isLoadingRemote.value = false
        isBackgroundRefreshingRemote.value = false
      }
    }
  }

  async function initLocal(): Promise<void> {
    isLoadingLocal.value = true
    localError.value = null
    try {
      const remembered = localStorage.getItem(LAST_LOCAL_PATH_KEY)
      if (remembered && (await fetchLocalDir(remembered))) return
      let home: string
      try {
        home = await sftpGetDefaultLocalPath<string>()
      } catch (error) {
        console.error('Failed to init local directory:', error)
        localError.value = errorText(error)
        return
      }
      await fetchLocalDir(home)
      localError.value = null
    } finally {
      isLoadingLocal.value = false
    }
  }

  function resetRemoteSide() {
    currentSessionId.value = null
    remoteFiles.value = []
    remotePath.value = '.'
    selectedRemotePath.value = null
    remoteError.value = null
    remoteGitStatus.value = null
  }

  async function switchSession(sessionId?: string | null, path?: string): Promise<void> {
    if (!sessionId) {
      resetRemoteSide()
      return
    }
    currentSessionId.value = sessionId
    remoteError.value = null
    selectedRemotePath.value = null
    const knownPath = sessionRemotePaths.get(sessionId)
    const knownFiles = sessionRemoteFiles.get(sessionId)
    if (!path && knownPath !== undefined && knownFiles !== undefined) {
      remotePath.value = knownPath
      remoteFiles.value = knownFiles
      void fetchRemoteGitStatus(sessionId, knownPath)
      void fetchRemoteDir(sessionId, knownPath)
      return
    }
    const start = path || localStorage.getItem(LAST_REMOTE_PATH_PREFIX + sessionId) || '.'
    remotePath.value = start
    remoteFiles.value = []
    await fetchRemoteDir(sessionId, start)
  }

  function clearSession(sessionId: string) {
    sessionRemotePaths.delete(sessionId)
    sessionRemoteFiles.delete(sessionId)
    latestRemote.delete(sessionId)
    invalidateRemoteCache(sessionId)
    if (currentSessionId.value === sessionId) resetRemoteSide()
  }

  function invalidateRemoteCache(sessionId?: string | null, path?: string) {
    if (!sessionId) {
      remoteCache.clear()
    } else if (path === undefined) {
      const prefix = sessionId + ':'
      for (const key of [...remoteCache.keys()]) if (key.startsWith(prefix)) remoteCache.delete(key)
    } else {
      remoteCache.delete(remoteKey(sessionId, path))
    }
  }

  function invalidateLocalCache(path?: string) {
    if (path === undefined) localCache.clear()
    else localCache.delete(normalizeListingPath(path))
  }

  function clearAllCache() {
    localCache.clear()
    remoteCache.clear()
  }

  function triggerBackgroundLocalRefresh(changedPath?: string) {
    const folder = localPath.value
    if (!folder) return
    if (changedPath && changeIsInsideListedSubfolder(folder, changedPath, localFiles.value)) return
    if (Date.now() - lastLocalBackground < BACKGROUND_REFRESH_GAP_MS) return
    lastLocalBackground = Date.now()
    invalidateLocalCache(folder)
    void fetchLocalDir(folder, { force: true, background: true }).catch(() => {})
  }

  function triggerBackgroundRemoteRefresh(sessionId: string, changedPath?: string) {
    const folder = remotePath.value
    if (sessionId !== currentSessionId.value || !folder) return
    if (changedPath && changeIsInsideListedSubfolder(folder, changedPath, remoteFiles.value)) return
    if (Date.now() - lastRemoteBackground < BACKGROUND_REFRESH_GAP_MS) return
    lastRemoteBackground = Date.now()
    invalidateRemoteCache(sessionId, folder)
    void fetchRemoteDir(sessionId, folder, { force: true, background: true }).catch(() => {})
  }

  async function fetchLocalGitStatus(path?: string): Promise<void> {
    const target = path ?? localPath.value
    if (!target) return
    try {
      localGitStatus.value = await sftpGetGitStatus({ path: target })
    } catch {
      localGitStatus.value = null
    }
  }

  async function fetchRemoteGitStatus(sessionId?: string | null, path?: string): Promise<void> {
    const target = path ?? remotePath.value
    if (!sessionId || !target) return
    try {
      remoteGitStatus.value = await sftpGetRemoteGitStatus({ sessionId, path: target })
    } catch {
      remoteGitStatus.value = null
    }
  }

  async function checkSessionHealth(sessionId: string): Promise<boolean> {
    try {
      return (await sftpPing<boolean>({ sessionId })) === true
    } catch {
      return false
    }
  }

  return {
    currentSessionId,
    remotePath,
    remoteFiles,
    selectedRemotePath,
    isLoadingRemote,
    remoteError,
    isBackgroundRefreshingRemote,
    sessionRemotePaths,
    sessionRemoteFiles,
    localPath,
    localFiles,
    selectedLocalPath,
    isLoadingLocal,
    localError,
    isBackgroundRefreshingLocal,
    localGitStatus,
    remoteGitStatus,
    isSessionDisconnected,
    isAutoReconnecting,
    fetchLocalDir,
    fetchRemoteDir,
    initLocal,
    switchSession,
    clearSession,
    invalidateRemoteCache,
    invalidateLocalCache,
    clearAllCache,
    triggerBackgroundLocalRefresh,
    triggerBackgroundRemoteRefresh,
    fetchLocalGitStatus,
    fetchRemoteGitStatus,
    checkSessionHealth,
  }
}

export type BrowserListing = ReturnType<typeof useBrowserListing>
