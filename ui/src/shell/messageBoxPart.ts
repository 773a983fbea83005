// Loaded by messageBox.ts only: a module of its own lets the bundler put Element Plus's
// message box into a chunk of its own.
export { ElMessageBox } from 'element-plus'
