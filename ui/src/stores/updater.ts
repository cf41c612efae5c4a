// The update service as the interface sees it: checks (silent at start-up, or asked for), the
// version the user dismissed, the download with its progress events and its cancellation.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { getVersion, listen } from '@/bridge'
import { appCancelUpdateDownload, appCheckForUpdates, appDownloadAndInstallUpdate } from '@/bridge/commands'

export const AUTO_CHECK_KEY = 'quillora_auto_check_updates'
export const DISMISSED_VERSION_KEY = 'quillora_dismissed_update_version'
const FALLBACK_VERSION = '1.0.5'
const INSTALLING_SHOWN_MS = 1200

export interface UpdateCheckResult {
  updateAvailable: boolean
  currentVersion: string
  latestVersion?: string | null
  downloadUrl?: string | null
  notes?: string | null
  pubDate?: string | null
  platform?: string
  arch?: string
}

export type UpdatePhase = 'downloading' | 'extracting' | 'installing' | 'cancelled' | string

export interface UpdateProgress {
  downloadedBytes: number
  totalBytes: number
  percent: number
  phase: UpdatePhase
  message: string
}

const errorText = (e: unknown, fallback: string) =>
  (typeof e === 'string' && e) || (e instanceof Error && e.message) || fallback

/** Byte counts of the update section: B and KB whole, MB and GB with one decimal. */
export function formatUpdateBytes(bytes?: number | null): string {
  if (!bytes || bytes <= 0) return '0 B'
  const units = ['B', 'KB', 'MB', 'GB']
  let value = bytes
  let unit = 0
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024
    unit++
  }
  return `${unit < 2 ? Math.round(value) : value.toFixed(1)} ${units[unit]}`
}

const insideShell = () => !!window.__QUILLORA__

export const useUpdaterStore = defineStore('updater', () => {
  const checking = ref(false)
  const downloading = ref(false)
  const installing = ref(false)
  const updateAvailable = ref(false)
  const currentVersion = ref(FALLBACK_VERSION)
  const latestVersion = ref<string | null>(null)
  const downloadUrl = ref<string | null>(null)
  const releaseNotes = ref<string | null>(null)
  const pubDate = ref<string | null>(null)
  const platform = ref('')
  const arch = ref('')
  const downloadedBytes = ref(0)
  const totalBytes = ref(0)
  const progressPercent = ref(0)
  const statusMessage = ref<string | null>(null)
  const errorMessage = ref<string | null>(null)
  const lastCheckedAt = ref<number | null>(null)
  const autoCheckOnStartup = ref(localStorage.getItem(AUTO_CHECK_KEY) !== 'false')
  const dismissedVersion = ref<string | null>(localStorage.getItem(DISMISSED_VERSION_KEY))

  const showHeaderUpdateBadge = computed(
    () => updateAvailable.value && !!latestVersion.value && latestVersion.value !== dismissedVersion.value,
  )

  watch(autoCheckOnStartup, (on) => localStorage.setItem(AUTO_CHECK_KEY, on ? 'true' : 'false'), { flush: 'sync' })
  watch(
    dismissedVersion,
    (v) => (v ? localStorage.setItem(DISMISSED_VERSION_KEY, v) : localStorage.removeItem(DISMISSED_VERSION_KEY)),
    { flush: 'sync' },
  )

  function onProgress(p: Partial<UpdateProgress>) {
    downloadedBytes.value = Number(p.downloadedBytes) || 0
    totalBytes.value = Number(p.totalBytes) || 0
    progressPercent.value = Number(p.percent) || 0
    statusMessage.value = p.message ?? null
    if (p.phase === 'downloading' || p.phase === 'extracting') {
      downloading.value = true
      installing.value = false
    } else if (p.phase === 'installing') {
      downloading.value = false
      installing.value = true
    } else if (p.phase === 'cancelled') {
      downloading.value = false
      installing.value = false
    }
  }

  // One subscription per page life; callers arriving while it is set up wait for the same attempt.
  let subscribed = false
  let subscribing: Promise<void> | null = null
  function ensureProgressListener(): Promise<void> {
    if (subscribed || !insideShell()) return Promise.resolve()
    subscribing ??= listen<UpdateProgress>('app:update-progress', (e) => onProgress(e.payload))
      .then(() => void (subscribed = true))
      .catch((error) => console.error('Failed to listen to app:update-progress:', error))
      .finally(() => (subscribing = null))
    return subscribing
  }

  async function checkForUpdates(options: { silent?: boolean } = {}): Promise<UpdateCheckResult | null> {
    const silent = !!options.silent
    if (checking.value || downloading.value || installing.value) return null
    checking.value = true
    errorMessage.value = null
    if (!silent) statusMessage.value = 'Checking for updates...'
    try {
      await ensureProgressListener()
      const result = await appCheckForUpdates()
      if (result.currentVersion) currentVersion.value = result.currentVersion
      latestVersion.value = result.latestVersion || null
      updateAvailable.value = !!result.updateAvailable
      downloadUrl.value = result.downloadUrl ?? null
      releaseNotes.value = result.notes ?? null
      pubDate.value = result.pubDate ?? null
      platform.value = result.platform ?? ''
      arch.value = result.arch ?? ''
      lastCheckedAt.value = Date.now()
      if (updateAvailable.value) {
        if (!silent) dismissedVersion.value = null
        statusMessage.value = `Update v${latestVersion.value} is ready to install.`
      } else {
        statusMessage.value = `Quillora v${currentVersion.value} is up to date.`
      }
      return result
    } catch (error) {
      if (!silent) {
        errorMessage.value = errorText(error, 'Unable to check for updates.')
        statusMessage.value = null
      }
      return null
    } finally {
      checking.value = false
    }
  }

  async function downloadAndInstallUpdate(): Promise<boolean> {
    if (!downloadUrl.value || downloading.value || installing.value) return false
    errorMessage.value = null
    downloading.value = true
    installing.value = false
    downloadedBytes.value = 0
    totalBytes.value = 0
    progressPercent.value = 0
    const version = latestVersion.value || 'latest'
    statusMessage.value = `Starting download for Quillora v${version}...`
    try {
      await ensureProgressListener()
      await appDownloadAndInstallUpdate({ downloadUrl: downloadUrl.value, version })
      downloading.value = false
      setTimeout(() => (installing.value = false), INSTALLING_SHOWN_MS)
      return true
    } catch (error) {
      const text = errorText(error, 'Update installation failed.')
      downloading.value = false
      installing.value = false
      if (!text.toLowerCase().includes('cancelled')) errorMessage.value = text
      return false
    }
  }

  async function cancelDownload() {
    if (!downloading.value) return
    try {
      await appCancelUpdateDownload()
    } catch {
      // the flags below end the display either way
    }
    downloading.value = false
    installing.value = false
  }

  function dismissUpdate() {
    if (latestVersion.value) dismissedVersion.value = latestVersion.value
  }

  if (insideShell()) {
    getVersion()
      .then((v) => v && (currentVersion.value = v))
      .catch((error) => console.error('Failed to read live app version:', error))
  }

  return {
    checking,
    downloading,
    installing,
    updateAvailable,
    currentVersion,
    latestVersion,
    downloadUrl,
    releaseNotes,
    pubDate,
    platform,
    arch,
    downloadedBytes,
    totalBytes,
    progressPercent,
    statusMessage,
    errorMessage,
    lastCheckedAt,
    autoCheckOnStartup,
    dismissedVersion,
    showHeaderUpdateBadge,
    checkForUpdates,
    downloadAndInstallUpdate,
    cancelDownload,
    dismissUpdate,
  }
})
