// The window's state as the title bar shows it.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { appWindow, type ResizeEdge } from '@/bridge'

export const useWindowStore = defineStore('window', () => {
  const maximized = ref(false)
  let started = false

  async function refresh() {
    maximized.value = await appWindow.isMaximized().catch(() => false)
  }

  // Idempotent: one subscription per page life.
  async function init() {
    if (started) return
    started = true
    await appWindow.onResized(() => void refresh())
    await refresh()
  }

  return {
    maximized,
    init,
    minimize: () => appWindow.minimize(),
    toggleMaximize: async () => {
      await appWindow.toggleMaximize()
      await refresh()
    },
    close: () => appWindow.close(),
    startDragging: () => appWindow.startDragging(),
    startResizeDragging: (edge: ResizeEdge) => appWindow.startResizeDragging(edge),
  }
})
