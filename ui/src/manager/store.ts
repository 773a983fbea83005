// The manager's state that outlives the page: the current path with its breadcrumbs and the
// tree's expanded and active keys.
import { defineStore } from 'pinia'
import type { Crumb } from './paths'

export const useManagerStore = defineStore('manager', {
  state: () => ({
    path: '' as string,
    crumbs: null as Crumb[] | null,
    treeExpandedKeys: [] as string[],
    treeActiveKey: '' as string,
    treeLoadedOnce: false,
  }),
  actions: {
    getPathStore(): { path: string; crumbs: Crumb[] | null } {
      return { path: this.path, crumbs: this.crumbs }
    },
    setPathStore(path: string, crumbs: Crumb[] | null) {
      this.path = path
      this.crumbs = crumbs
    },
    setTreeExpanded(keys: string[]) {
      this.treeExpandedKeys = keys
    },
    setTreeActive(key: string) {
      this.treeActiveKey = key
    },
  },
})
