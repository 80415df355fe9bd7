let current: string | undefined;

function newId(): string {
  return `${Date.now()}-${Math.random().toString(36).slice(2, 11)}`;
}

export const CorrelationManager = {
  get(): string | undefined {
    return current;
  },
  generate: newId,
  async run<T>(id: string, operation: () => Promise<T>): Promise<T> {
    const previous = current;
    current = id;
    try {
      return await operation();
    } finally {
      current = previous;
    }
  },
  runWithNew<T>(operation: () => Promise<T>): Promise<T> {
    return CorrelationManager.run(newId(), operation);
  },
};
