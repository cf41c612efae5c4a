// Remote files open in desktop editors: the running edits, their sync state from the backend's
// notifications, and start, stop and retry.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { listen, type UnlistenFn } from '@/bridge'
import {
  sftpListActiveExternalEdits,
  sftpRetryExternalEditUpload,
  sftpStartExternalEdit,
  sftpStopExternalEdit,
  type ExternalEditRecord as BridgeExternalEditRecord,
} from '@/bridge/commands'
import { useSettingsStore } from '@/stores/settings'
import { errorText } from '@/utils/paths'

export type ExternalEditStatus = 'watching' | 'syncing' | 'synced' | 'error'

export interface ExternalEditRecord extends Omit<BridgeExternalEditRecord, 'status'> {
  status: ExternalEditStatus
}

export interface SyncNotification {
  filename: string
  remotePath: string
  time: string
}

export const SYNCED_NOTICE_MS = 4000

const pad = (n: number) => String(n).padStart(2, '0')
/** The local time as 14:05:09. */
export const clockTime = (d: Date) => `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`

/** The editor a start names: the preference, the custom command for "custom"; empty means the desktop default. */
export function preferredEditorArg(preference: string, customCommand: string): string | null {
  const editor = preference === 'custom' ? customCommand.trim() : preference
  return editor ? editor : null
}

export const useExternalEditStore = defineStore('externalEdit', () => {
  const activeEdits = ref<ExternalEditRecord[]>([])
  const isOpening = ref<string | null>(null)
  const lastSyncNotification = ref<SyncNotification | null>(null)
  let listening = false
  let unlisten: UnlistenFn | null = null

  function onStatus(payload: ExternalEditRecord) {
    const at = activeEdits.value.findIndex((e) => e.id === payload.id)
    if (at >= 0) activeEdits.value[at] = { ...activeEdits.value[at], ...payload }
    else activeEdits.value.push({ ...payload })
    if (payload.status !== 'synced') return
    const notice = { filename: payload.filename, remotePath: payload.remote_path, time: clockTime(new Date()) }
    lastSyncNotification.value = notice
    setTimeout(() => {
      if (lastSyncNotification.value?.remotePath === notice.remotePath) lastSyncNotification.value = null
    }, SYNCED_NOTICE_MS)
  }

  async function init() {
    if (listening || unlisten) return
    listening = true
    try {
      unlisten = await listen<ExternalEditRecord>('external-edit:status', (e) => onStatus(e.payload))
    } catch (error) {
      listening = false
      console.error('Failed to listen to external-edit:status', error)
    }
    await loadActiveEdits()
  }

  async function loadActiveEdits(sessionId?: string | null) {
    try {
      activeEdits.value = (await sftpListActiveExternalEdits({
        sessionId: sessionId ?? null,
      })) as ExternalEditRecord[]
    } catch (error) {
      console.error('Failed to load active external edits:', error)
    }
  }

  /** The editor the settings name for a new edit. */
  function preferredEditor(): string | null {
    const settings = useSettingsStore()
    return preferredEditorArg(
      String(settings.preferredExternalEditor ?? ''),
      settings.customExternalEditorCommand ?? '',
    )
  }

  async function startEdit(sessionId: string, remotePath: string, editor?: string | null): Promise<ExternalEditRecord> {
    isOpening.value = remotePath
    try {
      const record = (await sftpStartExternalEdit({
        sessionId,
        remotePath,
        preferredEditor: editor ?? null,
      })) as ExternalEditRecord
      const list = activeEdits.value
      const byId = list.findIndex((e) => e.id === record.id)
      if (byId >= 0) list[byId] = record
      else {
        // A fresh edit of a file already open takes the place of every record of that file.
        const sameFile = (e: ExternalEditRecord) =>
          e.session_id === record.session_id && e.remote_path === record.remote_path
        const first = list.findIndex(sameFile)
        if (first < 0) list.push(record)
        else activeEdits.value = list.flatMap((e, i) => (i === first ? [record] : sameFile(e) ? [] : [e]))
      }
      return record
    } finally {
      isOpening.value = null
    }
  }

  async function stopEdit(editId: string) {
    try {
      await sftpStopExternalEdit({ editId })
      activeEdits.value = activeEdits.value.filter((e) => e.id !== editId)
    } catch (error) {
      console.error('Failed to stop external edit:', error)
    }
  }

  async function retryUpload(editId: string) {
    const record = () => activeEdits.value.find((e) => e.id === editId)
    const before = record()
    if (before) before.status = 'syncing'
    try {
      await sftpRetryExternalEditUpload({ editId })
    } catch (error) {
      console.error('Failed to retry external edit upload:', error)
      const now = record()
      if (now) Object.assign(now, { status: 'error', error: errorText(error) })
    }
  }

  return {
    activeEdits,
    isOpening,
    lastSyncNotification,
    init,
    loadActiveEdits,
    preferredEditor,
    startEdit,
    stopEdit,
    retryUpload,
  }
})
