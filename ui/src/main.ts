import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { exposeStoresToAutomation } from './testing/automation'
import './styles/global.css'

const pinia = createPinia()
createApp(App).use(pinia).mount('#app')
exposeStoresToAutomation(pinia)
