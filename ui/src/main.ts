import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { EVALUATED_MARK, MOUNTED_MARK } from './utils/startMarks'
import './styles/global.css'

// Every script of the first load has been evaluated once this module's body runs.
performance.mark(EVALUATED_MARK)
const pinia = createPinia()

function start() {
  createApp(App).use(pinia).mount('#app')
  performance.mark(MOUNTED_MARK)
}

// The end-to-end tests' handle on the stores (the file browser's among them, which the first
// screen does not load) exists only under automation, and is there as soon as the page shows.
if (navigator.webdriver) {
  void import('./testing/automation').then(({ exposeStoresToAutomation }) => {
    start()
    exposeStoresToAutomation(pinia)
  })
} else {
  start()
}
