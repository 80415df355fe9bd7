// Level of a business-log row: the text in capitals; an unknown level takes info's colour.
const LEVEL_COLORS: Record<string, string> = {
  debug: 'bg-gray-100 text-gray-700',
  info: 'bg-blue-100 text-blue-700',
  warning: 'bg-yellow-100 text-yellow-800',
  error: 'bg-red-100 text-red-700',
};

export function LogLevelBadge({ level }: { level: string }) {
  return (
    <span className={`rounded px-2 py-0.5 text-xs font-medium ${LEVEL_COLORS[level] ?? LEVEL_COLORS.info}`} data-level={level}>
      {level.toUpperCase()}
    </span>
  );
}
