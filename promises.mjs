// The promise form for ES modules: import { getMacUUID } from 'quon_drive_extension/promises'.
// The same functions as the CommonJS form, so both share one queue per environment.
import promises from './promises.js';

export const { getMacDeviceIdentify, getMacUUID, describeSources } = promises;
export default promises;
