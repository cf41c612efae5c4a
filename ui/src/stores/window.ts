// The frameless window as the page's own frame shows and drives it. One resize subscription per
// page life keeps `maximized` current.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { appWindow, type ResizeEdge } from '@/bridge'

export const useWindowStore = defineStore('window', () => {
  const maximized = ref(false)
  let started: Promise<void> | null = null

  async function refresh() {
    try {
      maximized.value = await appWindow.isMaximized()
    } catch (error) {
      console.error('Failed to check maximized state:', error)
    }
  }

  // Idempotent; outside the web-view shell the calls fail and the window stays as it is.
  function init(): Promise<void> {
    started ??= (async () => {
      try {
        await appWindow.onResized(() => void refresh())
      } catch (error) {
        console.error('Failed to listen to window resize:', error)
      }
      await refresh()
    })()
    return started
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
