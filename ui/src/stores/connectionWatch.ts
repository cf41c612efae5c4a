// The connection watch of the shown session. The file browser runs it; the terminal view shows
// the same banner from here, so a hang-up is seen whichever view is in front.
import { defineStore } from 'pinia'
import { shallowRef } from 'vue'
import type { ConnectionWatch } from '@/components/browser/connectionWatch'

export const useConnectionWatchStore = defineStore('connectionWatch', () => {
  const watch = shallowRef<ConnectionWatch | null>(null)
  return { watch }
})
