export const SystemLogLevel = { DEBUG: 0, INFO: 1, WARNING: 2, ERROR: 3 } as const;

export function getSystemLogLevelLabel(level: number): string {
  switch (level) {
    case 0:
      return 'DEBUG';
    case 1:
      return 'INFO';
    case 2:
      return 'WARNING';
    case 3:
      return 'ERROR';
    default:
      return 'UNKNOWN';
  }
}

export const isErrorLevel = (level: number) => level >= 3;
export const isWarningLevel = (level: number) => level === 2;
