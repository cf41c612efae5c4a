import { beforeEach, expect, it, vi } from 'vitest'
import { flushPromises, mount } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { createMemoryHistory, createRouter } from 'vue-router'
import { fakeBridge } from '@/bridge/fake'
import App from './App.vue'

vi.mock('@/bridge', () => import('@/bridge/fake'))

beforeEach(() => {
  localStorage.clear()
  sessionStorage.clear()
  document.documentElement.removeAttribute('style')
  fakeBridge.reset()
  fakeBridge.handle('get_system_fonts', () => [])
  fakeBridge.handle('ssh_list_sessions', () => [{ session_id: 's1', host: 'h', port: 22, username: 'u', protocol: 'ftp' }])
})

it('applies the stored theme and text scale and restores the sessions at start-up', async () => {
  localStorage.setItem('quillora_theme_id', 'nord')
  localStorage.setItem('quillora_ui_font_size', '18')
  const router = createRouter({ history: createMemoryHistory(), routes: [{ path: '/', component: { template: '<div />' } }] })
  const pinia = createPinia()
  const app = mount(App, { global: { plugins: [pinia, router] } })
  await flushPromises()
  const root = document.documentElement
  expect([root.style.getPropertyValue('--color-bg-app'), root.style.getPropertyValue('--ui-font-scale'), root.classList.contains('dark')])
    .toEqual(['#2e3440', '1.5', true])
  expect(fakeBridge.calls.map((c) => c.cmd)).toContain('ssh_list_sessions')
  expect((pinia.state.value.ssh as { activeSessionId: string }).activeSessionId).toBe('s1')
  app.unmount()
})
