// The session the browser shows: the connection watch and its reconnect, switching the panes when
// the session changes or the view comes back, and the background syncs that list a pane again.
import { computed, onScopeDispose, watch } from 'vue'
import type { PaneViewState } from '@/composables/usePaneViewState'
import { useDirWatcherStore } from '@/stores/dirWatcher'
import { useExternalEditStore } from '@/stores/externalEdit'
import { useConnectionWatchStore } from '@/stores/connectionWatch'
import { useSftpStore } from '@/stores/sftp'
import { useSshStore } from '@/stores/ssh'
import { useConnectionWatch } from './connectionWatch'
import type { ShowToast } from './useBrowserToast'

export interface BrowserSessionDeps {
  sessionId: () => string | null
  showToast: ShowToast
  view: PaneViewState
  leftSessionId: () => string | null
}

export function useBrowserSession(deps: BrowserSessionDeps) {
  const store = useSftpStore()
  const ssh = useSshStore()
  const externalEdits = useExternalEditStore()
  const dirWatchers = useDirWatcherStore()
  const { showToast, view } = deps

  watch(
    () => externalEdits.lastSyncNotification,
    (n) => {
      if (!n) return
      showToast(`Auto-uploaded: ${n.filename} (${n.time})`, false, false, 3000)
      if (deps.leftSessionId()) void view.fetchLeftRemoteDir().catch(() => {})
      const id = deps.sessionId()
      if (id) {
        store.listing.invalidateRemoteCache(id, store.listing.remotePath)
        void store.listing.fetchRemoteDir(id, store.listing.remotePath, { force: true }).catch(() => {})
      }
    },
  )
  watch(
    () => dirWatchers.lastSyncEvent,
    (event) => {
      const id = deps.sessionId()
      if (!event || event.status !== 'uploaded' || !id) return
      showToast(`Auto-synced: ${event.relative_path}`, false, false, 3000)
      store.listing.invalidateRemoteCache(id, store.listing.remotePath)
      void store.listing.fetchRemoteDir(id, store.listing.remotePath, { force: true }).catch(() => {})
    },
  )

  let lastSessionId: string | null | undefined
  async function reconnectSession(oldId: string) {
    const folder = store.listing.remotePath
    const newId = await ssh.reconnect(oldId)
    // The session watch sees the new id as ours: it does not switch again over our folder.
    lastSessionId = newId
    if (newId !== oldId) store.listing.clearSession(oldId)
    await store.listing.switchSession(newId, folder && folder !== '.' ? folder : undefined)
  }
  const watcher = useConnectionWatch({
    sessionId: deps.sessionId,
    ping: (id) => store.listing.checkSessionHealth(id),
    reconnect: reconnectSession,
    onDown: (id) => ssh.markLost(id),
    onUp: (id) => ssh.markConnected(id),
  })
  // The terminal view shows this watch's banner too.
  const shared = useConnectionWatchStore()
  shared.watch = watcher
  onScopeDispose(() => {
    if (shared.watch === watcher) shared.watch = null
  })
  const isLost = (id: string | null) => !!id && ssh.sessions.find((s) => s.sessionId === id)?.status === 'lost'
  // A hang-up the session store heard (also of a session shown later) brings the banner.
  watch(
    () => isLost(deps.sessionId()),
    (lost) => lost && watcher.showBanner(),
  )
  // Also after a reconnect, whose new session the session watch below takes as already ours.
  watch(deps.sessionId, (id) => void watcher.follow(id ?? null), { immediate: true })
  const sessionProtocol = computed(() => ssh.sessions.find((s) => s.sessionId === deps.sessionId())?.protocol)

  // A session the panes have not listed yet opens in its profile's folder; later visits keep their own.
  const firstFolder = (id: string) =>
    store.listing.sessionRemotePaths.has(id)
      ? undefined
      : ssh.sessions.find((s) => s.sessionId === id)?.defaultRemotePath || undefined
  /** Switches the panes as the session or the view's visibility changes; call once the rest is built. */
  function followSession(active: () => boolean, leaving: { closeMenus: () => void; endComparison: () => void }) {
    watch(
      [deps.sessionId, active],
      ([id, isActive]) => {
        if (id !== lastSessionId) {
          lastSessionId = id
          const sel = view.panes.remote
          sel.selection.value = { paths: new Set(), lastClicked: null, anchor: null, parentSelected: false }
          sel.searchQuery.value = ''
          watcher.hide()
          if (isLost(id)) watcher.showBanner()
          leaving.closeMenus()
          if (id) {
            view.activePane.value = 'remote'
            void store.listing.switchSession(id, firstFolder(id))
          } else {
            view.activePane.value = 'local'
            leaving.endComparison()
            void store.listing.switchSession(null)
          }
        } else if (id && isActive && !store.listing.remoteFiles.length && !store.listing.isLoadingRemote) {
          void store.listing.switchSession(id)
        } else if (!id) {
          view.activePane.value = 'local'
        }
        if (isActive && !store.listing.localFiles.length && !store.listing.isLoadingLocal)
          void store.listing.initLocal()
      },
      { immediate: true },
    )
  }

  return { watcher, sessionProtocol, followSession }
}
