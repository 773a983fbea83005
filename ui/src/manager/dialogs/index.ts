// The record manager's dialogs, opened from code: each function mounts its dialog on demand,
// runs its flow (commands, messages) and resolves when the dialog closes. A null result
// means nothing was changed (cancelled, refused, or the command failed and was shown).
import type { PathChange } from '@/shell/paths'

// Row kinds of the manager: '' is empty space, '内嵌zt' a game inside a ztl library and
// 'cbr' a game inside a CBL library.
export type RowKind = '' | 'file' | 'folder' | '内嵌zt' | 'ztl' | 'cbl' | 'cbr'

// One row of the manager as the dialogs need it.
export interface ManagerItem {
  path: string
  name: string
  kind: RowKind
  // Entry index inside its library (library entries).
  id?: number | string
  // The row's `ext` of the listing ("内嵌zt" for library entries, else the extension).
  ext?: string
}

// What the page lends the dialogs. `refresh` is called wherever the page must list again
// (after a successful command, and after partial failures); the others are the main window's.
export interface DialogHooks {
  refresh?: () => void | Promise<void>
  renameOpenedPaths?: (changes: PathChange[], descendants?: boolean) => void
  notifyLibraryChanged?: () => void
  // The command channel (a practice library answers instead of the back end).
  invoke?: (command: string, args?: Record<string, unknown>) => Promise<unknown>
}

export interface NewFolderOptions { parentPath: string; hooks?: DialogHooks }
export interface NewFolderResult { path: string }

// `clipboardCount` set: clipboard mode (the preview's game count; creates with ubb_batch_to_ztl).
export interface NewLibraryOptions { parentPath: string; clipboardCount?: number; hooks?: DialogHooks }
export interface NewLibraryResult { name: string; converted?: number }

export interface RenameOptions { item: ManagerItem; hooks?: DialogHooks }
export interface RenameResult { oldPath: string; newPath: string }

export type TargetMode = 'addToZtl' | 'moveToZtl' | 'moveToFolder'
export interface TargetPickerOptions {
  mode: TargetMode
  // The selection, or the current row when nothing is selected (copied on opening).
  items: ManagerItem[]
  currentPath: string
  hooks?: DialogHooks
}
// `ok` false: the command ran but failed (it was shown, the page refreshed).
// `clearSelection`: the page clears its selection; `goRoot`: the page goes to the record root.
export interface TargetPickerResult { target: string; ok: boolean; clearSelection: boolean; goRoot: boolean }

export interface PropertiesOptions { item: ManagerItem; hooks?: DialogHooks }
// `saved` true when something was saved; `path` / `name` are the row's values afterwards
// (a library entry takes its new title).
export interface PropertiesResult { saved: boolean; path: string; name: string }

export interface BulkPropertiesOptions { items: ManagerItem[]; hooks?: DialogHooks }
export interface BulkPropertiesResult { scanned: number; changed: number; errors: number }

export type ExportFormat = 'zt' | 'xqf' | 'dxq'
export interface ExportOptions { items: ManagerItem[]; format: ExportFormat; currentPath: string; hooks?: DialogHooks }
export interface ExportResult { exported: number; failed: number; folder: string }

export interface LibraryImportOptions { path: string }
export interface LibraryImportResult { path: string; folder: string }

// The folder new folders and libraries go to: the current path, or at the root the record
// root's "/棋谱" folder.
export function creationFolder(currentPath: string, rootPath: string): string {
  return currentPath !== '' ? currentPath : rootPath.replace(/[\\/]+$/, '') + '/棋谱'
}

export async function openNewFolderDialog(o: NewFolderOptions): Promise<NewFolderResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const NewFolderDialog = (await import('./NewFolderDialog.vue')).default
  return mountDialog(NewFolderDialog, { parentPath: o.parentPath, deps: defaultDeps(o.hooks) })
}

export async function openNewLibraryDialog(o: NewLibraryOptions): Promise<NewLibraryResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const NewLibraryDialog = (await import('./NewLibraryDialog.vue')).default
  return mountDialog(NewLibraryDialog, { parentPath: o.parentPath, clipboardCount: o.clipboardCount, deps: defaultDeps(o.hooks) })
}

export async function openRenameDialog(o: RenameOptions): Promise<RenameResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const RenameDialog = (await import('./RenameDialog.vue')).default
  return mountDialog(RenameDialog, { item: { ...o.item }, deps: defaultDeps(o.hooks) })
}

export async function renameLibraryEntry(o: RenameOptions): Promise<RenameResult | null> {
  const { defaultDeps } = await import('./mount')
  const flows = await import('./flows')
  return flows.renameLibraryEntry(defaultDeps(o.hooks), o.item)
}

export async function openTargetPicker(o: TargetPickerOptions): Promise<TargetPickerResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const flows = await import('./flows')
  const deps = defaultDeps(o.hooks)
  const items = o.items.map((i) => ({ ...i }))
  if (o.mode === 'moveToFolder' && !items.some((i) => i.kind === 'ztl')) {
    deps.message('warning', '请选择棋库文件（.ztl）')
    return null
  }
  const tree = await flows.loadPickerTree(deps, o.mode)
  if (!tree) return null
  const TargetPickerDialog = (await import('./TargetPickerDialog.vue')).default
  const chosen = o.mode === 'moveToFolder' ? items.filter((i) => i.kind === 'ztl') : items
  return mountDialog(TargetPickerDialog, { mode: o.mode, items: chosen, currentPath: o.currentPath, tree, deps })
}

export async function openPropertiesDialog(o: PropertiesOptions): Promise<PropertiesResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const flows = await import('./flows')
  const deps = defaultDeps(o.hooks)
  const answer = await flows.loadProperties(deps, o.item)
  if (!answer) return null
  const PropertiesDialog = (await import('./PropertiesDialog.vue')).default
  return mountDialog(PropertiesDialog, { item: { ...o.item }, answer, deps })
}

export async function openBulkPropertiesDialog(o: BulkPropertiesOptions): Promise<BulkPropertiesResult | null> {
  const { mountDialog, defaultDeps } = await import('./mount')
  const BulkPropertiesDialog = (await import('./BulkPropertiesDialog.vue')).default
  return mountDialog(BulkPropertiesDialog, { items: o.items.map((i) => ({ ...i })), deps: defaultDeps(o.hooks) })
}

export async function exportLibraryEntries(o: ExportOptions): Promise<ExportResult | null> {
  const { defaultDeps } = await import('./mount')
  const flows = await import('./flows')
  return flows.exportEntries(defaultDeps(o.hooks), o.items, o.format, o.currentPath)
}

export async function openLibraryImport(o: LibraryImportOptions): Promise<LibraryImportResult | null> {
  const { mountDialog } = await import('./mount')
  const Host = (await import('./LibraryImportHost.vue')).default
  return mountDialog(Host, { path: o.path })
}

// Page tests build with VITE_ZENTHO_DIALOG_HOOKS set to reach the dialogs before a page
// opens them; other builds leave this out.
if (import.meta.env.VITE_ZENTHO_DIALOG_HOOKS && typeof window !== 'undefined') {
  ;(window as unknown as Record<string, unknown>).__zenthoDialogs = {
    openNewFolderDialog, openNewLibraryDialog, openRenameDialog, openTargetPicker, openPropertiesDialog,
    openBulkPropertiesDialog, exportLibraryEntries, openLibraryImport,
  }
}
