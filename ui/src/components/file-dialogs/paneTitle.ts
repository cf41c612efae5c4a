import type { PaneName } from '@/composables/useFileOperations'

/** A dialog title names its side. */
export const paneTitle = (title: string, pane: PaneName) => `${title} (${pane === 'local' ? 'Local' : 'Remote'})`
