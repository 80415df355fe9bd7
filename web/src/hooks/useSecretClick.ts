import { useCallback, useEffect, useRef, useState } from 'react';

export interface UseSecretClickOptions {
  clicks: number;
  timeWindow: number;
  onActivate: () => void;
}

export function useSecretClick({ clicks, timeWindow, onActivate }: UseSecretClickOptions) {
  const times = useRef<number[]>([]);
  const [isActive, setIsActive] = useState(false);
  const activateRef = useRef(onActivate);
  activateRef.current = onActivate;

  const handleClick = useCallback(() => {
    const now = Date.now();
    times.current = [...times.current, now].filter((t) => now - t <= timeWindow);
    if (times.current.length >= clicks) {
      setIsActive(true);
      activateRef.current();
      times.current = [];
    }
  }, [clicks, timeWindow]);

  useEffect(() => {
    const timer = setInterval(() => {
      const now = Date.now();
      times.current = times.current.filter((t) => now - t <= timeWindow);
    }, 1000);
    return () => clearInterval(timer);
  }, [timeWindow]);

  const reset = useCallback(() => {
    times.current = [];
    setIsActive(false);
  }, []);

  return { handleClick, isActive, reset };
}
