import { afterEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen } from '@testing-library/react';
import i18n from '@/i18n';
import { StatusBadge } from './queueWidgets';

describe("a queue row's status", () => {
  afterEach(async () => {
    cleanup();
    await i18n.changeLanguage('pt');
  });

  it.each([
    ['pt', 'done', 'Concluído'],
    ['pt', 'failed', 'Falhado'],
    ['en', 'done', 'Done'],
    ['en', 'retrying', 'Retrying'],
    ['es', 'pending', 'Pendiente'],
    ['fr', 'cancelled', 'Annulé'],
    ['it', 'uploading', 'In caricamento'],
  ])('in %s, %s reads "%s", not the stored code', async (lng, status, label) => {
    await i18n.changeLanguage(lng);
    render(<StatusBadge status={status} />);
    expect(screen.getByTestId('status-badge').textContent).toBe(label);
  });

  it('upper case in the queue tab, still translated', async () => {
    await i18n.changeLanguage('pt');
    render(<StatusBadge status="done" upper />);
    expect(screen.getByTestId('status-badge').textContent).toBe('CONCLUÍDO');
  });
});
