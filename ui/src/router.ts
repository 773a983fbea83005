import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router'
import ChessBord from './pages/ChessBord.vue'

export const routes: RouteRecordRaw[] = [
  { path: '/', redirect: '/chess/0' },
  { path: '/chess/:id', name: 'Chess', component: ChessBord, props: true },
  { path: '/settings', name: 'Settings', component: () => import('./pages/settings/Setting.vue'), meta: { hideContainer: true } },
  { path: '/manualList', name: 'ManualList', component: () => import('./pages/ManualList.vue') },
  { path: '/advanced-search', name: 'AdvancedSearch', component: () => import('./pages/AdvancedSearch.vue'), meta: { hideContainer: true } },
  { path: '/manager-practice', name: 'ManagerPractice', component: () => import('./pages/ManagerPracticePage.vue') },
  { path: '/editPage', name: 'editPage', component: () => import('./pages/EditPage.vue'), meta: { hideContainer: true } },
  { path: '/transform', name: 'transform', component: () => import('./pages/Transform.vue'), meta: { hideContainer: true } },
  { path: '/configPage', name: 'configPage', component: () => import('./pages/ConfigManager.vue'), meta: { hideContainer: true } },
  { path: '/review', name: 'review', component: () => import('./pages/ChessReview.vue'), meta: { hideContainer: true } },
  { path: '/guide', name: 'HelpGuide', component: () => import('./pages/HelpGuide.vue'), meta: { hideContainer: true } },
  { path: '/plugins', name: 'PluginManager', component: () => import('./pages/PluginManager.vue') },
  { path: '/fen-generator', name: 'FenGeneratorPage', component: () => import('./pages/FenGenerator.vue'), meta: { hideContainer: true } },
  { path: '/:pathMatch(.*)*', redirect: '/chess/0' },
]

export const router = createRouter({ history: createWebHistory(), routes })
