// Folder pairings: local folders mirrored to remote folders by the backend's directory watchers,
// their upload counts and state from the backend's events, and start, stop and pause.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import {
  type DirWatcherStatus as BridgeDirWatcherStatus,
  sftpListDirWatchers,
  sftpStartDirWatcher,
  sftpStopDirWatcher,
  sftpToggleDirWatcher,
} from '@/bridge/commands'
import { errorText } from '@/utils/paths'

/** The backend keeps pairings in memory only: the user is told before relying on one. */
export const PAIRINGS_LAST_NOTE =
  'Pairings last while Quillora runs: after a restart the list is empty and local changes are no longer uploaded until the folders are paired again.'

// The backend's record, with its status narrowed to the values it takes.
export interface DirWatcherStatus extends Omit<BridgeDirWatcherStatus, 'status'> {
  /** "syncing" is the interface's own, while an upload runs. */
  status: 'watching' | 'paused' | 'error' | 'syncing'
}

export interface DirWatcherEvent {
  watcher_id: string
  session_id: string
  filename: string
  relative_path: string
  remote_path: string
  status: 'syncing' | 'uploaded' | 'error'
  error: string | null
  timestamp: number
}

/** The ignore-pattern field as a list: split at ",", trimmed, empty parts dropped. */
export function splitPatterns(text: string): string[] {
  return text
    .split(',')
    .map((p) => p.trim())
    .filter(Boolean)
}

/** A pairing after one of its events. */
export function applyWatcherEvent(pairing: DirWatcherStatus, event: DirWatcherEvent): DirWatcherStatus {
  switch (event.status) {
    case 'uploaded':
      return {
        ...pairing,
        files_uploaded: pairing.files_uploaded + 1,
        last_synced_file: event.filename,
        last_sync_time: event.timestamp,
        status: 'watching',
        error: null,
      }
    case 'error':
      return { ...pairing, status: 'error', error: event.error || 'Upload failed' }
    case 'syncing':
      return { ...pairing, status: 'syncing' }
    default:
      return pairing
  }
}

export const useDirWatcherStore = defineStore('dirWatcher', () => {
  const pairings = ref<DirWatcherStatus[]>([])
  const lastSyncEvent = ref<DirWatcherEvent | null>(null)
  let listening = false
  let unlisten: UnlistenFn | null = null

  function onEvent(event: DirWatcherEvent) {
    lastSyncEvent.value = event
    const at = pairings.value.findIndex((p) => p.id === event.watcher_id)
    if (at >= 0) pairings.value[at] = applyWatcherEvent(pairings.value[at], event)
  }

  async function init() {
    if (listening || unlisten) return
    listening = true
    try {
      unlisten = await listen<DirWatcherEvent>('dir-watcher:event', (e) => onEvent(e.payload))
    } catch (error) {
      listening = false
      console.error('Failed to listen to dir-watcher:event', error)
    }
    await loadPairings()
  }

  async function loadPairings(sessionId?: string | null) {
    try {
      const list = (await sftpListDirWatchers({ sessionId: sessionId ?? null })) as DirWatcherStatus[]
      pairings.value = sessionId ? list.filter((p) => p.session_id === sessionId) : list
    } catch (error) {
      console.error('Failed to list dir watchers:', error)
    }
  }

  function putPairing(pairing: DirWatcherStatus, appendWhenMissing: boolean) {
    const at = pairings.value.findIndex((p) => p.id === pairing.id)
    if (at >= 0) pairings.value[at] = pairing
    else if (appendWhenMissing) pairings.value.push(pairing)
  }

  async function startWatcher(
    sessionId: string,
    localDir: string,
    remoteDir: string,
    ignorePatterns?: string[] | null,
  ) {
    const pairing = (await sftpStartDirWatcher({
      sessionId,
      localDir,
      remoteDir,
      ignorePatterns: ignorePatterns ?? null,
    })) as DirWatcherStatus
    putPairing(pairing, true)
    return pairing
  }

  /** Null once the pairing is stopped and gone; else the error, and the pairing stays. */
  async function stopWatcher(watcherId: string): Promise<string | null> {
    try {
      await sftpStopDirWatcher({ watcherId })
      pairings.value = pairings.value.filter((p) => p.id !== watcherId)
      return null
    } catch (error) {
      console.error('Failed to stop dir watcher:', error)
      return errorText(error)
    }
  }

  async function toggleWatcher(watcherId: string, enabled: boolean): Promise<DirWatcherStatus | null> {
    try {
      const pairing = (await sftpToggleDirWatcher({ watcherId, enabled })) as DirWatcherStatus
      putPairing(pairing, false)
      return pairing
    } catch (error) {
      console.error('Failed to toggle dir watcher:', error)
      return null
    }
  }

  return { pairings, lastSyncEvent, init, loadPairings, startWatcher, stopWatcher, toggleWatcher }
})
