// The current colour theme and the user's imported ones, kept in local storage and applied to the page.
import { defineStore } from 'pinia'
import { computed, ref, watch } from 'vue'
import { saveFileDialog } from '@/bridge/commands'
import {
  applyThemeToDom,
  BUILT_IN_THEMES,
  isLightTheme,
  parseThemeJson,
  themeExportJson,
  themeFileName,
  type ThemeDefinition,
} from '@/styles/themes'

const CUSTOM_THEMES_KEY = 'quillora_custom_themes'
const THEME_ID_KEY = 'quillora_theme_id'
const DEFAULT_THEME_ID = 'default'

const isRecord = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v)
const isThemeRecord = (v: unknown): v is ThemeDefinition =>
  isRecord(v) && typeof v.id === 'string' && isRecord(v.ui) && isRecord(v.terminal)

function loadCustomThemes(): ThemeDefinition[] {
  const raw = localStorage.getItem(CUSTOM_THEMES_KEY)
  if (raw === null) return []
  try {
    const parsed: unknown = JSON.parse(raw)
    // Entries that are not theme records would break every later lookup: they are left out.
    return Array.isArray(parsed) ? parsed.filter(isThemeRecord) : []
  } catch (error) {
    console.warn('Failed to load custom themes from localStorage:', error)
    return []
  }
}

export interface ImportResult {
  success: boolean
  message: string
  themeId?: string
}

export interface ExportResult {
  success: boolean
  message: string
  path?: string
}

function downloadText(fileName: string, content: string) {
  const url = URL.createObjectURL(new Blob([content], { type: 'application/json' }))
  try {
    const link = document.createElement('a')
    link.href = url
    link.download = fileName
    document.body.append(link)
    link.click()
    link.remove()
  } finally {
    URL.revokeObjectURL(url)
  }
}

export const useThemeStore = defineStore('theme', () => {
  const customThemes = ref<ThemeDefinition[]>(loadCustomThemes())
  const allThemes = computed(() => [...BUILT_IN_THEMES, ...customThemes.value])
  const storedId = localStorage.getItem(THEME_ID_KEY) ?? DEFAULT_THEME_ID
  const currentThemeId = ref(allThemes.value.some((t) => t.id === storedId) ? storedId : DEFAULT_THEME_ID)
  const currentTheme = computed(() => allThemes.value.find((t) => t.id === currentThemeId.value) ?? BUILT_IN_THEMES[0])
  const isCurrentThemeLight = computed(() => isLightTheme(currentTheme.value))

  function show(theme: ThemeDefinition) {
    applyThemeToDom(theme)
    localStorage.setItem(THEME_ID_KEY, theme.id)
  }

  watch(customThemes, (list) => localStorage.setItem(CUSTOM_THEMES_KEY, JSON.stringify(list)), {
    deep: true,
    flush: 'sync',
  })
  // A theme that disappears from the list (deleted elsewhere) falls back to the default one.
  watch(
    currentTheme,
    (theme) => {
      if (theme.id !== currentThemeId.value) currentThemeId.value = theme.id
      show(theme)
    },
    { flush: 'sync' },
  )
  show(currentTheme.value)

  function setTheme(id: string) {
    if (allThemes.value.some((t) => t.id === id)) currentThemeId.value = id
  }

  function importThemeFromJson(json: string): ImportResult {
    const result = parseThemeJson(json)
    if (!result.success) return { success: false, message: result.message }
    const { theme } = result
    customThemes.value = [...customThemes.value.filter((t) => t.id !== theme.id), theme]
    currentThemeId.value = theme.id
    // Re-importing the current theme changes its colours but not its id: apply it either way.
    show(currentTheme.value)
    return { success: true, message: result.message, themeId: theme.id }
  }

  function deleteCustomTheme(id: string) {
    customThemes.value = customThemes.value.filter((t) => t.id !== id)
    if (currentThemeId.value === id) currentThemeId.value = DEFAULT_THEME_ID
  }

  async function exportThemeJson(theme: ThemeDefinition): Promise<ExportResult> {
    const content = themeExportJson(theme)
    const fileName = themeFileName(theme)
    try {
      const path = await saveFileDialog<string | null>({
        defaultName: fileName,
        content,
        filterName: 'JSON Files (*.json)',
        filterExt: 'json',
      })
      if (!path) return { success: false, message: 'Export cancelled' }
      return { success: true, message: `Theme "${theme.name}" exported to ${path}`, path }
    } catch (error) {
      console.warn('Native save dialog failed or unavailable, falling back to browser download:', error)
    }
    try {
      downloadText(fileName, content)
      return { success: true, message: `Theme "${theme.name}" exported as ${fileName}` }
    } catch (error) {
      return {
        success: false,
        message: `Failed to export theme: ${error instanceof Error ? error.message : String(error)}`,
      }
    }
  }

  return {
    customThemes,
    allThemes,
    currentThemeId,
    currentTheme,
    isCurrentThemeLight,
    setTheme,
    importThemeFromJson,
    deleteCustomTheme,
    exportThemeJson,
    applyThemeToDom,
    isLightTheme,
  }
})
