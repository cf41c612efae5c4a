// The editors load with their first use: CodeMirror and its add-ons stay out of the start-up scripts.
import { defineAsyncComponent } from 'vue'

export const FileEditorModal = defineAsyncComponent(() => import('./FileEditorModal.vue'))
export const QuickLookModal = defineAsyncComponent(() => import('./QuickLookModal.vue'))
