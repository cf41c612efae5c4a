import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { exposeStoresToAutomation } from './testing/automation'
import { EVALUATED_MARK, MOUNTED_MARK } from './utils/startMarks'
import './styles/global.css'

// Every script of the first load has been evaluated once this module's body runs.
performance.mark(EVALUATED_MARK)
const pinia = createPinia()
createApp(App).use(pinia).mount('#app')
performance.mark(MOUNTED_MARK)
exposeStoresToAutomation(pinia)
