import { useCallback, useEffect, useRef, useState } from 'react';

/** Recent click times; one shared list makes clicks on several components count together. */
export interface ClickLog {
  times: number[];
}

export function createClickLog(): ClickLog {
  return { times: [] };
}

export interface UseSecretClickOptions {
  clicks: number;
  timeWindow: number;
  onActivate: () => void;
  /** Where the times are kept; by default the owning component's own list. */
  log?: ClickLog;
}

export function useSecretClick({ clicks, timeWindow, onActivate, log }: UseSecretClickOptions) {
  const own = useRef<ClickLog>(createClickLog());
  const store = log ?? own.current;
  const [isActive, setIsActive] = useState(false);
  const activateRef = useRef(onActivate);
  activateRef.current = onActivate;

  const handleClick = useCallback(() => {
    const now = Date.now();
    store.times = [...store.times, now].filter((t) => now - t <= timeWindow);
    if (store.times.length >= clicks) {
      setIsActive(true);
      activateRef.current();
      store.times = [];
    }
  }, [clicks, timeWindow, store]);

  useEffect(() => {
    const timer = setInterval(() => {
      const now = Date.now();
      store.times = store.times.filter((t) => now - t <= timeWindow);
    }, 1000);
    return () => clearInterval(timer);
  }, [timeWindow, store]);

  const reset = useCallback(() => {
    store.times = [];
    setIsActive(false);
  }, [store]);

  return { handleClick, isActive, reset };
}
