// The browser's one toast: a message that goes by itself after a while, the transfer pipeline's
// messages shown through it, and a non-error one taken away when transfers start.
import { computed, onBeforeUnmount, ref, watch } from 'vue'
import { useSftpStore } from '@/stores/sftp'

export interface Toast {
  message: string
  isError: boolean
  isLoading: boolean
}
export type ShowToast = (message: string, isError?: boolean, isLoading?: boolean, duration?: number) => void

export function useBrowserToast() {
  const store = useSftpStore()
  const toast = ref<Toast | null>(null)
  let toastTimer: ReturnType<typeof setTimeout> | null = null

  const showToast: ShowToast = (message, isError = false, isLoading = false, duration = 3500) => {
    if (toastTimer) clearTimeout(toastTimer)
    toast.value = { message, isError, isLoading }
    const ms = duration === 0 ? (isLoading ? 10_000 : 3500) : duration
    toastTimer = setTimeout(() => (toast.value = null), ms)
  }
  function hideToast() {
    if (toastTimer) clearTimeout(toastTimer)
    toastTimer = null
    toast.value = null
  }
  const hideNonErrorToast = () => toast.value && !toast.value.isError && hideToast()

  watch(
    () => store.transferToast,
    (t) => t && showToast(t.message, t.isError, false, 4500),
  )
  watch([() => store.activeFolderUpload, () => store.activeFolderDownload, () => store.queue.activeRowCount], () => {
    if (!store.activeFolderUpload && !store.activeFolderDownload && !store.queue.activeRowCount) return
    if (toast.value && !toast.value.isError) hideToast()
    store.transferToast = null
  })
  const toastIcon = computed(() => {
    const t = toast.value
    if (!t) return ''
    if (/download/i.test(t.message)) return '⬇'
    if (/upload/i.test(t.message)) return '⬆'
    if (t.isLoading) return '⟳'
    return t.isError ? '⚠' : '✓'
  })
  onBeforeUnmount(() => {
    if (toastTimer) clearTimeout(toastTimer)
  })

  return { toast, toastIcon, showToast, hideToast, hideNonErrorToast }
}
